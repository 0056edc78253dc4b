/*
 * Turns a menu snapshot into lines of text, pipes them to an outside program and maps what it
 * prints back to an event. show_menu starts a thread running run_menu, which builds the entries,
 * picks launcher candidates and passes the first that spawns to talk; parse_answer then reads the
 * output as a position or label in the same entries. Those entries must therefore not change
 * between menu_input and parse_answer. One static Slot is shared: its mutex orders opening and
 * closing, the launcher thread clears its busy flag, and its wake descriptor interrupts the poll
 * in talk.
 */
#include "daemon/pipe_menu.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/config/config.hpp"
#include "core/terminal.hpp"
#include "platform/fs.hpp"
#include "platform/png.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/unicode.hpp"

namespace zolt::daemon::pipe_menu {
namespace {

namespace fs = std::filesystem;
using core::terminal::log_error;
using Clock = std::chrono::steady_clock;

// A history text as a file name: without its leading '#', and only when it
// cannot name another folder or carry a control character.
std::optional<std::string> swatch_name(std::string_view color) {
    while (color.starts_with('#')) color.remove_prefix(1);
    // The cap leaves room for what is added later: 200 bytes plus ".png", two dots, a process id,
    // a counter and ".tmp" still fit the usual 255-byte limit for a file name.
    if (color.empty() || color.size() > 200) return std::nullopt;
    if (color.find('/') != std::string_view::npos || color.find("..") != std::string_view::npos)
        return std::nullopt;
    if (platform::needs_escaping(color)) return std::nullopt;
    // "#FF8800" and "FF8800" both give "FF8800.png", so the two spellings share one swatch file.
    return std::string(color) + ".png";
}

// A label that cannot split a menu line or carry stray bytes.
std::string menu_label(std::string_view text) {
    return platform::needs_escaping(text) ? platform::debug_quote(text) : std::string(text);
}

// Loops because write may take just part of the data: if 60 of 100 bytes go out, the next round
// sends the other 40. Empty data succeeds without a call.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The result is a view into the caller's characters, so the text passed in must outlive it.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// What talking to a menu program came to.
enum class Talk { Answered, Closed, Failed };

// Reads what the pipe holds now, without waiting; false at its end or on an error.
bool read_available(int fd, std::string& out, std::string& error) {
    // Expects a non-blocking descriptor: EAGAIN is what ends the loop while the writer is still
    // there. On a blocking one the read would wait and the deadline in talk would not be looked
    // at.
    for (;;) {
        char buf[4096];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            out.append(buf, static_cast<size_t>(r));
            // Stops just past the limit, so a program that never stops writing cannot grow the
            // buffer further; talk sees the size and drops the answer.
            if (out.size() > MAX_ANSWER) return true;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return true;
        // End of file and a real error both return false; the caller tells them apart by whether
        // error was filled.
        if (r < 0) error = errno_text(errno);
        return false;
    }
}

// Feeds the input (a program that stops reading costs nothing but the rest of
// the input) and reads the output until the program exits (a process it left
// behind may hold the pipe open for ever), watching the deadline and the
// cancel descriptor. The program's group is ended (SIGTERM, then SIGKILL)
// when the talk ends, whichever way.
Talk talk(platform::Child& child, std::string_view input, std::string& out, Clock::time_point deadline,
          int cancel_fd, std::string& error) {
    // Both pipe ends are made non-blocking, so that a program slow to read or write cannot hold
    // this thread inside write or read past the deadline or a cancel.
    int in = child.stdin_fd();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    const int from = child.stdout_fd();
    ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) | O_NONBLOCK);
    // With nothing to send, the program gets its end of input at once rather than waiting for
    // lines.
    if (input.empty()) child.close_stdin();
    // Running after the loop means that the deadline or a cancel ended it; the other two values
    // mean there is output to judge.
    enum class End { Running, OutputEnded, Exited } end = End::Running;
    while (end == End::Running) {
        // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // poll skips negative descriptors, so a cancel_fd of -1 simply never fires. The input
        // entry comes last so that it can be dropped by passing a smaller count.
        std::array<pollfd, 4> fds{pollfd{from, POLLIN, 0}, pollfd{cancel_fd, POLLIN, 0},
                                  pollfd{child.exit_fd(), POLLIN, 0}, pollfd{child.stdin_fd(), POLLOUT, 0}};
        const nfds_t n = child.stdin_fd() >= 0 ? 4 : 3;
        // Each wait is capped at a minute, which also keeps the value within int. When poll times
        // out no revents are set, and the next round computes the time left again.
        const int ready = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            child.terminate(MENU_GRACE);
            return Talk::Failed;
        }
        // Looked at before the output, so a cancel wins over an answer that arrives in the same
        // round.
        if (fds[1].revents) break;
        // Any event counts here, errors included: if the reader has gone, the write fails and the
        // input is closed below.
        if (n == 4 && fds[3].revents) {
            const ssize_t w = ::write(child.stdin_fd(), input.data(), input.size());
            if (w > 0) input.remove_prefix(static_cast<size_t>(w));
            // Closing after the last byte gives the program its end of input. A failed write also
            // just closes the pipe, because the program may still print a choice without having
            // read every line.
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || input.empty()) child.close_stdin();
        }
        // After an exit, what the program wrote before it is in the pipe already.
        if (fds[2].revents) end = End::Exited;
        // Read on exit even when poll reported nothing for the output, or the last words of a
        // program that has just ended would be lost.
        if (fds[0].revents || end == End::Exited) {
            if (!read_available(from, out, error)) {
                if (!error.empty()) {
                    child.terminate(MENU_GRACE);
                    return Talk::Failed;
                }
                // The program closed its output but has not exited yet. No answer can follow, so
                // the loop ends and the steps below wait for the exit.
                if (end == End::Running) end = End::OutputEnded;
            }
        }
        if (out.size() > MAX_ANSWER) {
            core::terminal::log_warn("The menu launcher wrote more than {} KiB; its answer is ignored.",
                                     MAX_ANSWER / 1024);
            child.terminate(MENU_GRACE);
            return Talk::Closed;
        }
    }
    if (end == End::Running) {
        child.terminate(MENU_GRACE);
        return Talk::Closed;
    }
    // The input can still be open when the program answered before reading all the lines.
    child.close_stdin();
    // The program is done or on its way out; its exit status is not read, and
    // whatever it left running in its group goes with it.
    if (!child.wait_exit(MENU_GRACE)) child.terminate(MENU_GRACE);
    // Needed even after a normal exit, as children of a wrapper script may outlive it in the
    // group.
    child.end_group(MENU_GRACE);
    return Talk::Answered;
}

// The one launcher that may run, and the way to close it.
struct Slot {
    // Guards thread and cancel. The launcher thread does not take it, which is why close can hold
    // it while joining.
    std::mutex mutex;
    std::jthread thread;
    // Atomic because the launcher thread clears it without the mutex. False can also mean a
    // finished thread that has not been joined yet.
    std::atomic<bool> busy{false};
    // Made by the first show_menu and kept for later menus; the running thread holds just its
    // number, so it must not be replaced before a join.
    platform::UniqueFd cancel;

    ~Slot() { close(); }
    void close() {
        std::lock_guard lock(mutex);
        if (!thread.joinable()) return;
        if (cancel) platform::wake(cancel.get());
        thread.join();
        // A wake the thread did not consume would still be readable and would close the next menu
        // as soon as it opened.
        if (cancel) platform::drain_wake(cancel.get());
    }
};
Slot& slot() {
    // Built at first use and destroyed at normal process exit, where the destructor closes a menu
    // that is still open.
    static Slot s;
    return s;
}

}  // namespace

UserEvent MenuAction::to_event() const {
    switch (kind) {
        case Kind::CopyColor:
            return {UserEvent::CopyColor{payload}};
        case Kind::SelectTemplate:
            return {UserEvent::SelectTemplate{payload}};
        case Kind::ToggleHud:
            return {UserEvent::ToggleHud{}};
        case Kind::EditConfig:
            return {UserEvent::OpenConfig{}};
        case Kind::About:
            return {UserEvent::ShowAbout{}};
        case Kind::Homepage:
            return {UserEvent::OpenHomepage{}};
        case Kind::Quit:
            // Leaves the switch for the return below, so every path of the function ends in a
            // value.
            break;
    }
    return {UserEvent::Quit{}};
}

std::vector<uint8_t> generate_color_png(std::string_view color) {
    // White stands in for a text that does not parse as a color, so such a history entry still
    // gets an image.
    uint8_t r = 255, g = 255, b = 255;
    if (auto v = core::config::hex_color::parse(color)) {
        // Each cast keeps the low eight bits: 0xFF8800 gives 0xFF, then 0x88, then 0x00.
        r = static_cast<uint8_t>(*v >> 16);
        g = static_cast<uint8_t>(*v >> 8);
        b = static_cast<uint8_t>(*v);
    }
    constexpr uint32_t SIDE = 16;
    std::vector<uint8_t> rgba(SIDE * SIDE * 4);
    for (uint32_t y = 0; y < SIDE; ++y) {
        for (uint32_t x = 0; x < SIDE; ++x) {
            // The outermost pixels are mid-gray, so a swatch stays visible on a menu background of
            // its own color.
            const bool border = x == 0 || y == 0 || x == SIDE - 1 || y == SIDE - 1;
            // Four bytes per pixel, row by row: x = 3, y = 2 starts at (2 * 16 + 3) * 4 = 140.
            uint8_t* p = &rgba[(y * SIDE + x) * 4];
            p[0] = border ? 128 : r;
            p[1] = border ? 128 : g;
            p[2] = border ? 128 : b;
            p[3] = 255;
        }
    }
    auto png = platform::png::encode_rgba(SIDE, SIDE, rgba);
    return png ? std::move(*png) : std::vector<uint8_t>{};
}

std::optional<platform::UniqueFd> open_swatch_dir(const fs::path& dir) {
    // A folder that exists already is fine here; its kind and owner are checked next.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat named {};
    // lstat looks at the name itself, so a link to a folder is refused even when its target
    // belongs to this user.
    if (::lstat(dir.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid())
        return std::nullopt;
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // The folder opened must be the one looked at, not one swapped in since.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || opened.st_uid != ::geteuid() ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return std::nullopt;
    // Callers create files relative to this descriptor, so renaming or replacing the path later
    // does not redirect them.
    return fd;
}

std::optional<fs::path> ensure_swatch(int dirfd, const fs::path& dir, std::string_view color) {
    const auto name = swatch_name(color);
    if (!name) return std::nullopt;
    struct stat st {};
    // A link or another user's file at this name does not count as a swatch; the code goes on to
    // write a new one and rename it into place.
    if (::fstatat(dirfd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
        return dir / *name;

    static std::atomic<unsigned> counter{0};
    // Process id and counter keep two writers apart, for example ".FF8800.png.4321.0.tmp". The
    // rename then shows other readers either no file or a whole one.
    const std::string tmp = fmt::format(".{}.{}.{}.tmp", *name, ::getpid(), counter.fetch_add(1));
    platform::UniqueFd out(
        ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::nullopt;
    const auto png = generate_color_png(color);
    const bool written = write_all(out.get(), {reinterpret_cast<const char*>(png.data()), png.size()});
    // Closed before the rename, so the descriptor is gone whichever way the next step ends.
    out.reset();
    // rename replaces whatever is at the name (a link included) without following it.
    if (!written || ::renameat(dirfd, tmp.c_str(), dirfd, name->c_str()) != 0) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return std::nullopt;
    }
    return dir / *name;
}

std::vector<MenuEntry> build_entries(const dbus_menu::MenuSnapshot& snapshot, int dirfd,
                                     const fs::path& dir) {
    using Kind = MenuAction::Kind;
    std::vector<MenuEntry> entries;
    // The 5 is the number of fixed lines added at the end; change it along with them.
    entries.reserve(snapshot.history.size() + snapshot.template_entries.size() + 5);
    for (const auto& color : snapshot.history) {
        MenuEntry e{{Kind::CopyColor, color}, menu_label(color), std::nullopt};
        // A negative descriptor means the swatch folder could not be used, and a failed swatch is
        // no error either: the line is then shown without an icon.
        if (dirfd >= 0) {
            if (auto path = ensure_swatch(dirfd, dir, color)) {
                // The NUL is appended as a single character, since a string literal containing it
                // would be cut off there. The label before it stays as it is, because that is the
                // text parse_answer compares.
                e.icon_line = e.label;
                *e.icon_line += '\0';
                *e.icon_line += "icon\x1f";
                *e.icon_line += path->string();
            }
        }
        entries.push_back(std::move(e));
    }
    for (const auto& [key, label] : snapshot.template_entries) {
        const char* mark = key == snapshot.selected_template ? "\u25CF" : "\u25CB";
        entries.push_back(
            {{Kind::SelectTemplate, key}, fmt::format("{} {}", mark, menu_label(label)), std::nullopt});
    }
    entries.push_back(
        {{Kind::ToggleHud, {}}, fmt::format("{} Show HUD", snapshot.hud_show ? "\u2713" : "\u25CB"), {}});
    entries.push_back({{Kind::EditConfig, {}}, "\u2699 Edit Config", std::nullopt});
    entries.push_back({{Kind::Homepage, {}}, "\u2302 Homepage", std::nullopt});
    entries.push_back({{Kind::About, {}}, "\u2139 About", std::nullopt});
    entries.push_back({{Kind::Quit, {}}, "\u2715 Quit", std::nullopt});
    return entries;
}

std::string menu_input(const std::vector<MenuEntry>& entries, bool icons) {
    std::string input;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) input += '\n';
        // An entry without an icon falls back to its label, so line numbers match entry positions
        // in both modes.
        input += icons && entries[i].icon_line ? *entries[i].icon_line : entries[i].label;
    }
    return input;
}

std::optional<size_t> parse_answer(std::string_view output, const std::vector<MenuEntry>& entries) {
    std::string text = platform::lossy_utf8(output);
    // Drops the icon part if a launcher echoes the whole line back, leaving the label.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    const std::string_view answer = trim(text);
    if (answer.empty()) return std::nullopt;
    std::string_view digits = answer;
    // A leading plus is accepted before an index: "+3" picks the fourth entry, as positions count
    // from 0.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        size_t index = 0;
        for (char c : digits) {
            // With 8 entries, "42" grows to 4 and then 42 and is rejected; "999999" stops at 99,
            // already beyond the list.
            if (index > entries.size()) break;  // already out of range; no overflow
            index = index * 10 + static_cast<size_t>(c - '0');
        }
        if (index < entries.size()) return index;
        // An answer made of digits is read as a position alone and is not compared with the labels
        // afterwards.
        return std::nullopt;
    }
    // When two labels are equal, the earlier entry is taken.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].label == answer) return i;
    return std::nullopt;
}

Result<std::vector<LauncherSpec>> launcher_candidates(const std::optional<std::string>& on_disk,
                                                      const std::optional<std::vector<std::string>>& loaded) {
    std::optional<std::vector<std::string>> command = loaded;
    if (on_disk) {
        // The file's text wins over the loaded value when it parses, so an edit applies to the
        // next menu; otherwise the loaded value stays.
        if (auto answer = core::config::Config::parse_menu_command_from_str(*on_disk)) command = *answer;
    }
    if (!command) {
        return std::vector<LauncherSpec>{
            {"rofi", {"-dmenu", "-p", "ZOLT", "-no-custom", "-show-icons"}, true, false},
            {"wofi", {"--dmenu", "--prompt", "ZOLT"}, false, false},
            {"fuzzel", {"--dmenu", "--prompt", "ZOLT "}, false, false},
        };
    }
    if (command->empty()) return fail("Invalid config: system.menu_command must contain an executable.");
    // Just the program name is trimmed; the arguments are passed on exactly as configured.
    const std::string_view program = trim(command->front());
    if (program.empty())
        return fail("Invalid config: system.menu_command[0] must be a non-empty executable.");
    return std::vector<LauncherSpec>{
        {std::string(program), std::vector<std::string>(command->begin() + 1, command->end()), false, true}};
}

std::optional<UserEvent> run_menu(const dbus_menu::MenuSnapshot& snapshot, const fs::path& swatch_dir,
                                  const fs::path& config_path, std::chrono::milliseconds timeout,
                                  int cancel_fd) {
    // Fixed before the swatches are written, so that work counts against the timeout too, and all
    // candidates share one deadline.
    const auto deadline = Clock::now() + timeout;
    auto dir = open_swatch_dir(swatch_dir);
    const auto entries = build_entries(snapshot, dir ? dir->get() : -1, swatch_dir);
    dir.reset();

    std::optional<std::string> on_disk;
    if (auto text = platform::read_file(config_path)) on_disk = std::move(*text);
    auto candidates = launcher_candidates(on_disk, snapshot.menu_command);
    if (!candidates) {
        log_error(candidates.error().message);
        return std::nullopt;
    }
    for (const auto& spec : *candidates) {
        std::vector<std::string> argv{spec.program};
        argv.insert(argv.end(), spec.args.begin(), spec.args.end());
        auto child = platform::Child::spawn({.argv = argv,
                                             .env = std::nullopt,
                                             .stdin_mode = platform::Stdio::Pipe,
                                             .stdout_mode = platform::Stdio::Pipe,
                                             .stderr_mode = platform::Stdio::Inherit,
                                             .own_group = true});
        if (!child) {
            // A built-in launcher that does not start gives way to the next; a configured one is
            // reported and nothing else is tried.
            if (!spec.custom) continue;
            std::string reason = child.error().message;
            const std::string prefix = fmt::format("cannot start {}: ", spec.program);
            // The log line below names the program itself, so the same words at the front of the
            // reason are removed.
            if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
            log_error("Custom menu launcher failed to spawn ({}): {}",
                      platform::escape_controls(spec.program), reason);
            return std::nullopt;
        }
        std::string out, error;
        // A quit signal that ends the daemon at once takes the menu's group along.
        platform::kill_group_on_quit(child->pid());
        const Talk talked = talk(*child, menu_input(entries, spec.icons), out, deadline, cancel_fd, error);
        // Reset as soon as the talk is over, because the process id may be reused and a later quit
        // would then signal an unrelated group.
        platform::kill_group_on_quit(0);
        switch (talked) {
            case Talk::Failed:
                log_error("menu launcher failed: {}", error);
                return std::nullopt;
            case Talk::Closed:
                return std::nullopt;
            case Talk::Answered:
                break;
        }
        auto chosen = parse_answer(out, entries);
        if (!chosen) return std::nullopt;
        return entries[*chosen].action.to_event();
    }
    log_error("No menu launcher found. Install rofi, wofi, or fuzzel, or set system.menu_command.");
    return std::nullopt;
}

void show_menu(EventSender sender) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Checked under the mutex, so two calls close together cannot both start a launcher.
    if (s.busy.load()) {
        core::terminal::log_step("Menu", "A launcher menu is already open");
        return;
    }
    if (!s.cancel) {
        auto fd = platform::make_wake_fd();
        if (!fd) {
            log_error("menu launcher failed: {}", fd.error().message);
            return;
        }
        s.cancel = std::move(*fd);
    }
    if (s.thread.joinable()) s.thread.join();  // the last one has finished
    s.busy = true;
    // The captured reference and descriptor number stay valid because the Slot is static and its
    // destructor joins this thread first.
    s.thread = std::jthread([sender = std::move(sender), cancel = s.cancel.get(), &busy = s.busy] {
        auto event = run_menu(dbus_menu::MenuSnapshot::take(), SWATCH_DIR,
                              core::config::Config::get_config_path(), MENU_TIMEOUT, cancel);
        if (event) sender.send(std::move(*event));
        // Cleared last, after the event is sent, so the join in a following show_menu has next to
        // nothing to wait for.
        busy = false;
    });
}

void close_menu() { slot().close(); }

}  // namespace zolt::daemon::pipe_menu

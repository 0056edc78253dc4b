#include "handover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/terminal.hpp"
#include "daemon/dbus_tray.hpp"
#include "platform/dbus.hpp"
#include "platform/escape.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"

namespace zolt {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace dbus = platform::dbus;
using daemon::dbus_tray::TRAY_BUS_NAME;
using platform::escape_controls;

// An old daemon that hangs, or a bus that does not answer, must not hold the
// new one up for long.
constexpr auto CALL_BOUND = 1000ms;
// How long a new daemon waits for the old one it asked to quit while that one
// still holds the lock: long enough for a daemon held up by a dialog or a slow
// capture, short enough that a start never hangs on one that never answers.
constexpr auto OLD_EXIT_BOUND = 30s;
// How long a holder that has not written its pid yet (the file names none, or
// no zolt process) is looked at again.
constexpr auto UNKNOWN_HOLDER_BOUND = 2000ms;
constexpr std::string_view LOCK_NAME = "zolt-daemon.lock";

// The older daemon that was asked to quit, by the pid the bus gave for it.
// `gone` once it gave up the tray's name.
struct Asked {
    pid_t pid = 0;
    bool gone = false;
};

// The hand-over's outcome, with its connection kept open: an old daemon that
// wakes late finds the one that asked it to quit still on the bus for as long
// as that one waits, and gone once it has given up.
struct HandOver {
    std::optional<dbus::Connection> bus;
    std::optional<Asked> asked;
};

// Silence is the rule (no bus, nobody there), but a bus that never answered is worth a line.
void note_silent_bus(const Error& e) {
    if (e.code != ETIMEDOUT) return;
    std::string text = e.message;
    for (const auto& cause : e.causes) text += ": " + cause;
    core::terminal::log_warn("Single-instance hand-over skipped: {}", text);
}

void warn_late() {
    core::terminal::log_warn(
        "Old instance didn't quit in time. Proceeding anyway, but resources might conflict.");
}

pid_t pid_of(dbus::Connection& bus, const std::string& unique_name) {
    auto m = bus.new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID");
    if (!m) return 0;
    m->append(unique_name);
    auto reply = bus.call(*m, CALL_BOUND);
    if (!reply) return 0;
    auto pid = reply->read_uint32();
    return pid && *pid <= INT32_MAX ? static_cast<pid_t>(*pid) : 0;
}

// The unique name owning the tray's name, "" when none does.
Result<std::string> tray_owner(dbus::Connection& bus) {
    auto owned = bus.name_has_owner(TRAY_BUS_NAME, CALL_BOUND);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (!*owned) return std::string();
    auto owner = bus.get_name_owner(TRAY_BUS_NAME, CALL_BOUND);
    // It may have gone between the two questions.
    if (!owner && !bus.name_has_owner(TRAY_BUS_NAME, CALL_BOUND).value_or(true)) return std::string();
    return owner;
}

rt::Task<std::optional<Asked>> check_and_kill_existing_instance(dbus::Connection& bus) {
    auto owner = tray_owner(bus);
    if (!owner) {
        note_silent_bus(owner.error());
        co_return std::nullopt;
    }
    if (owner->empty()) co_return std::nullopt;
    // In a burst of starts the name passes from daemon to daemon while this one
    // looks: the owner found is asked by its unique name, once the bus has given
    // its pid, so the daemon this start then waits for is the one that got the
    // Quit. One that has left already (the bus knows no pid for it) is nobody to
    // wait for; the lock then tells who runs now.
    const pid_t pid = pid_of(bus, *owner);
    if (pid == 0) co_return std::nullopt;
    Asked asked{pid};
    core::terminal::log_info("Found existing instance. Asking it to quit politely...");
    if (auto quit = bus.new_method_call(*owner, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Quit"))
        (void)bus.call(*quit, CALL_BOUND);
    for (int poll = 0; poll < 20; ++poll) {
        co_await rt::sleep_for(100ms);
        // Gone, or taken over by a daemon started beside this one: either way
        // the one asked has let go.
        auto now = tray_owner(bus);
        if (now && *now != *owner) {
            core::terminal::log_info("Old instance successfully terminated. Taking over...");
            asked.gone = true;
            co_return asked;
        }
    }
    co_return asked;
}

HandOver hand_over() {
    auto bus = dbus::Connection::open_session(CALL_BOUND);
    if (!bus) {
        note_silent_bus(bus.error());
        return {};
    }
    rt::Runtime runtime(2);
    auto asked = runtime.block_on(check_and_kill_existing_instance(*bus));
    return {std::move(*bus), asked ? *asked : std::nullopt};
}

// ---- where the lock is kept ---------------------------------------------------------------

struct Guard {
    fs::path path;
    platform::LockFile lock;
};

std::string lock_problem(const std::error_code& ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) return "it is a symbolic link";
    if (ec == std::errc::is_a_directory) return "it is a folder";
    if (ec == platform::not_regular_file_error()) return "it is not a regular file";
    if (ec == platform::foreign_owner_error()) return "it belongs to another user";
    return ec.message();
}

Result<Guard> guard_at(const fs::path& path) {
    auto lock = platform::LockFile::open(path);
    if (!lock)
        return fail("Cannot use the daemon lock {}: {}", escape_controls(path.string()),
                    lock_problem(lock.error()));
    return Guard{path, std::move(*lock)};
}

// The lock in the user's runtime folder.
Result<Guard> runtime_guard() {
    const char* raw = std::getenv("XDG_RUNTIME_DIR");
    if (!raw) return fail("XDG_RUNTIME_DIR is not set");
    const std::string dir = raw;
    if (dir.empty()) return fail("XDG_RUNTIME_DIR is empty");
    if (dir.front() != '/') return fail("XDG_RUNTIME_DIR is a relative path ({})", escape_controls(dir));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return fail("XDG_RUNTIME_DIR names no folder ({})", escape_controls(dir));
        return fail_errno(err, "XDG_RUNTIME_DIR ({}) cannot be used", escape_controls(dir));
    }
    if (!S_ISDIR(st.st_mode)) return fail("XDG_RUNTIME_DIR ({}) is not a folder", escape_controls(dir));
    return guard_at(fs::path(dir) / LOCK_NAME);
}

// This host's name, as far as it is safe in a file name: a home folder shared
// between machines must not let a daemon on one keep one on another from starting.
std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    std::string out = name;
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
    return out;
}

// The lock beside the history, in the user's state folder, when the runtime
// folder cannot hold it. Only folders named by absolute paths of the user's own
// environment are used: the shared /tmp is not.
Result<Guard> state_guard() {
    fs::path dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state && *state == '/')
        dir = fs::path(state) / "zolt";
    else if (home && *home == '/')
        dir = fs::path(home) / ".local" / "state" / "zolt";
    else
        return fail("neither XDG_STATE_HOME nor HOME names a folder by its full path");
    if (auto made = platform::create_directories(dir, 0700); !made)
        return fail("Cannot make the folder {}: {}", escape_controls(dir.string()), made.error().message());
    const std::string host = host_name();
    return guard_at(dir / (host.empty() ? std::string(LOCK_NAME) : "zolt-daemon-" + host + ".lock"));
}

Result<Guard> open_guard() {
    auto in_runtime = runtime_guard();
    if (in_runtime) return in_runtime;
    auto beside_history = state_guard();
    if (!beside_history) {
        Error e("Cannot make sure that only one zolt daemon runs");
        e.causes = {in_runtime.error().message, beside_history.error().message};
        return std::unexpected(std::move(e));
    }
    core::terminal::log_warn("{}; using the daemon lock {} instead.", in_runtime.error().message,
                             escape_controls(beside_history->path.string()));
    return beside_history;
}

// ---- taking the lock ----------------------------------------------------------------------

// True when `holder` is the daemon that was asked to quit.
bool is_asked(const HandOver& h, pid_t holder) { return h.asked && holder == h.asked->pid; }

std::unexpected<Error> gave_up(pid_t old) {
    return fail(
        "The old zolt daemon (pid {}) was asked to quit but did not end within {} s{}: it keeps "
        "running, and this one ends.",
        old, OLD_EXIT_BOUND.count(),
        platform::process_state(old) == platform::ProcessState::Stopped ? " (it is stopped)" : "");
}

// A daemon names itself "zolt" before it takes the lock.
bool is_zolt_process(pid_t pid) {
    return platform::process_state(pid) != platform::ProcessState::Gone &&
           platform::process_name(pid) == "zolt";
}

// The lock held by a program that is not zolt: by `known`, whom the kernel
// names, or (0) by a process only the file could have named, and did not.
std::unexpected<Error> held_by_another_program(const Guard& guard, pid_t known) {
    const std::string at = escape_controls(guard.path.string());
    if (known == 0)
        return fail("The daemon lock {} is held by another process, which is not a zolt daemon.", at);
    const std::string name = platform::process_name(known);
    return fail("The daemon lock {} is held by process {}{}, which is not a zolt daemon.", at, known,
                name.empty() ? "" : " (" + escape_controls(name) + ")");
}

// Whether to go on waiting for the lock's holder, after `waited`: an error once
// the holder is another daemon or no daemon at all, or the one asked to quit has
// used up its bound.
Result<void> keep_waiting(const Guard& guard, const HandOver& h, pid_t holder,
                          std::chrono::steady_clock::duration waited) {
    // A daemon holds the lock through its open file, never as a process.
    if (const pid_t other = guard.lock.process_lock_holder(); other != 0)
        return held_by_another_program(guard, other);
    if (!is_asked(h, holder)) {
        if (is_zolt_process(holder)) return fail("Another zolt daemon is already running (pid {}).", holder);
        // A daemon that has just taken the lock writes its pid at once; the
        // file may name one that has ended, or a process that is not zolt.
        if (waited >= UNKNOWN_HOLDER_BOUND) return held_by_another_program(guard, 0);
        return {};
    }
    if (waited >= OLD_EXIT_BOUND) return gave_up(h.asked->pid);
    return {};
}

// Takes the lock, waiting while the daemon asked to quit still holds it (bounded);
// any other holder is a daemon that started beside this one and won.
Result<platform::LockFile> take_over(Guard& guard, const HandOver& h) {
    const auto started = std::chrono::steady_clock::now();
    bool waited_for_old = false;
    for (;;) {
        auto taken = guard.lock.try_lock();
        if (!taken)
            return fail("Cannot use the daemon lock {}: {}", escape_controls(guard.path.string()),
                        taken.error().message());
        if (*taken) {
            if (waited_for_old)
                core::terminal::log_info("Old instance successfully terminated. Taking over...");
            else if (h.asked && !h.asked->gone)
                warn_late();  // the name's owner holds no lock: this tray takes the name over
            return std::move(guard.lock);
        }
        const pid_t holder = guard.lock.holder();
        if (auto go_on = keep_waiting(guard, h, holder, std::chrono::steady_clock::now() - started); !go_on)
            return std::unexpected(std::move(go_on.error()));
        // Said once, when the one asked still runs as if it had not been.
        if (is_asked(h, holder) && !h.asked->gone && !waited_for_old) {
            core::terminal::log_info(
                "Old instance (pid {}) has not quit yet: waiting up to {} s for it to end before taking "
                "over...",
                h.asked->pid, OLD_EXIT_BOUND.count());
            waited_for_old = true;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

bool check_and_kill_existing_instance_blocking() {
    const HandOver h = hand_over();
    if (h.asked && !h.asked->gone) warn_late();
    return h.asked.has_value();
}

Result<platform::LockFile> become_the_only_daemon() {
    const HandOver h = hand_over();
    auto guard = open_guard();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto lock = take_over(*guard, h);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return std::move(*lock);
}

}  // namespace zolt

// Where the configuration and history files live, loading with repair of a
// broken file, and the color history.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "core/config/config.hpp"
#include "core/config/config_detail.hpp"
#include "core/terminal.hpp"
#include "core/toml/toml.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"

namespace zolt::core::config {
namespace fs = std::filesystem;
using terminal::log_error;
using terminal::log_step;
using terminal::log_warn;

namespace detail {
namespace {

// The fallback when no home is known. It is shared by every user of the
// machine, so it gets private folders and its files are checked.
const fs::path SHARED_ROOT = "/tmp";

// An environment value usable as a base folder. XDG_* values must be absolute
// (a relative one would put the files wherever the program happens to run);
// HOME must not be empty. Values that are not UTF-8 count as unset.
std::optional<fs::path> base_from_env(const char* name, bool must_be_absolute) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string_view value(raw);
    if (value.empty() || !platform::is_utf8(value)) return std::nullopt;
    if (must_be_absolute && value.front() != '/') return std::nullopt;
    return fs::path(value);
}

std::string system_text(std::error_code ec) { return ec.message(); }

// The report for a symbolic link that points to nothing.
std::string dangling_text(const fs::path& link) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(link, ec);
    return fmt::format("dangling symbolic link to {}", quote_path(to));
}

// In the shared folder every folder below /tmp leading to the file must be
// ours, or someone else could have prepared the file for us.
// A folder that does not exist yet counts as missing, not as foreign.
std::expected<void, ReadFailure> check_shared_folders(const fs::path& file) {
    fs::path dir = file.parent_path();
    while (!dir.empty() && dir != SHARED_ROOT && dir != dir.root_path()) {
        std::error_code ec;
        if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) {
            return std::unexpected(ReadFailure{
                true, false, system_text(std::make_error_code(std::errc::no_such_file_or_directory))});
        }
        if (!platform::is_own_directory(dir)) {
            return std::unexpected(
                ReadFailure{false, false, fmt::format("{} is not a folder of this user", quote_path(dir))});
        }
        dir = dir.parent_path();
    }
    return {};
}

}  // namespace

Location config_location() {
    if (const fs::path* override_path = CONFIG_OVERRIDE_PATH.get()) return {*override_path, false, true};
    if (auto base = base_from_env("XDG_CONFIG_HOME", true)) return {*base / "zolt" / "config.toml", false};
    if (auto home = base_from_env("HOME", false)) return {*home / ".config" / "zolt" / "config.toml", false};
    return {SHARED_ROOT / ".config" / "zolt" / "config.toml", true};
}

Location history_location() {
    if (auto base = base_from_env("XDG_STATE_HOME", true)) return {*base / "zolt" / "history.toml", false};
    if (auto home = base_from_env("HOME", false)) {
        return {*home / ".local" / "state" / "zolt" / "history.toml", false};
    }
    return {SHARED_ROOT / ".local" / "state" / "zolt" / "history.toml", true};
}

std::string quote_path(const fs::path& p) { return platform::debug_quote(p.native()); }

std::expected<std::string, ReadFailure> read_text(const Location& loc) {
    if (loc.shared) {
        if (auto ok = check_shared_folders(loc.path); !ok) return std::unexpected(ok.error());
    }
    platform::ReadOptions opts;
    opts.follow_symlinks = !loc.shared;
    opts.require_own_file = loc.shared;
    auto text = platform::read_file(loc.path, opts);
    if (!text) {
        const bool missing = text.error() == std::errc::no_such_file_or_directory;
        if (missing && !loc.shared) {
            std::error_code ec;
            if (fs::is_symlink(loc.path, ec)) {
                return std::unexpected(ReadFailure{false, true, dangling_text(loc.path)});
            }
        }
        const bool refused =
            text.error() == std::errc::is_a_directory || text.error() == platform::not_regular_file_error();
        return std::unexpected(ReadFailure{missing, refused, system_text(text.error())});
    }
    if (!platform::is_utf8(*text)) {
        return std::unexpected(ReadFailure{false, false, "stream did not contain valid UTF-8"});
    }
    return std::move(*text);
}

std::expected<void, std::string> ensure_folder(const Location& loc) {
    const fs::path dir = loc.path.parent_path();
    if (dir.empty()) return {};
    if (auto r = platform::create_directories(dir, loc.shared ? 0700 : 0777); !r) {
        return std::unexpected(system_text(r.error()));
    }
    if (loc.shared) {
        if (auto ok = check_shared_folders(loc.path); !ok) return std::unexpected(ok.error().message);
    }
    return {};
}

std::expected<void, std::string> write_text(const Location& loc, std::string_view text) {
    fs::path target = loc.path;
    std::error_code ec;
    if (!loc.shared) {
        // A linked file (dotfile managers link them) is replaced where it
        // really lives, in its own folder, and the link stays.
        if (fs::is_symlink(target, ec)) {
            if (!fs::exists(target, ec)) return std::unexpected(dangling_text(target));
            fs::path real = fs::canonical(target, ec);
            if (ec) return std::unexpected(system_text(ec));
            target = real;
        }
    } else if (auto ok = check_shared_folders(target); !ok) {
        return std::unexpected(ok.error().message);
    }
    // Whatever is not a plain file (a folder, FIFO or device) is not ours to replace.
    const auto type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::directory) {
        return std::unexpected(system_text(std::make_error_code(std::errc::is_a_directory)));
    }
    if (type != fs::file_type::not_found && type != fs::file_type::regular &&
        !(loc.shared && type == fs::file_type::symlink)) {
        return std::unexpected(system_text(platform::not_regular_file_error()));
    }
    if (auto r = platform::write_file_atomic(target, text); !r) {
        return std::unexpected(system_text(r.error()));
    }
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// The save lock this thread holds (or failed to get); nested saves share it.
thread_local const SaveLock* t_outer_lock = nullptr;
// What stops this thread's waits for the lock (SaveWaitStop); none when null.
thread_local const std::stop_token* t_wait_stop = nullptr;

// Behind a running holder a save waits for it to finish, however large the
// history it writes; behind a stopped, ended or unknown one only so long, as
// nothing says it will ever let go. Each bound counts from when the holder last
// changed, or changed state: a holder that ends leaves the lock to whatever
// inherited it, which gets the time of an ended holder from then on. A queue of
// writers moves the lock from one to the next, which counts as progress; the
// whole wait is still bounded.
constexpr auto RUNNING_HOLDER_WAIT = std::chrono::seconds(60);
constexpr auto IDLE_HOLDER_WAIT = std::chrono::seconds(10);
constexpr auto WHOLE_WAIT = std::chrono::minutes(3);
constexpr auto LOCK_POLL = std::chrono::milliseconds(5);

std::string holder_text(pid_t pid, platform::ProcessState state) {
    switch (state) {
        case platform::ProcessState::Running:
            return fmt::format("process {} (still running)", pid);
        case platform::ProcessState::Stopped:
            return fmt::format("process {} (stopped)", pid);
        default:
            return "another process";
    }
}

std::chrono::seconds::rep whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Takes the lock on `fd`, waiting as long as the holder gives reason to;
// returns why it gave up.
std::optional<std::string> wait_for_lock(int fd, const fs::path& file) {
    const auto start = Clock::now();
    auto since = start;  // since the holder last changed, or changed state
    pid_t seen = -1;
    auto seen_state = platform::ProcessState::Gone;
    // The holder before the one seen now, and since when it was seen; none at first.
    std::optional<std::string> before;
    auto before_since = start;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fmt::format("cannot lock {}: {}", quote_path(file), std::strerror(errno));
        const pid_t pid = platform::read_pid_record(fd);
        const auto state = platform::process_state(pid);
        const auto now = Clock::now();
        if (pid != seen || state != seen_state) {
            if (seen != -1) {
                before = holder_text(seen, seen_state);
                before_since = since;
            }
            seen = pid;
            seen_state = state;
            since = now;
        }
        if (t_wait_stop != nullptr && t_wait_stop->stop_requested()) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            return fmt::format("the lock {} was still held by {} when zolt quit, after {} ms",
                               quote_path(file), holder_text(pid, state), waited);
        }
        const auto bound = state == platform::ProcessState::Running ? RUNNING_HOLDER_WAIT : IDLE_HOLDER_WAIT;
        if (now - since >= bound || now - start >= WHOLE_WAIT) {
            const std::string held = fmt::format("the lock {} was held by {} for {} s", quote_path(file),
                                                 holder_text(pid, state), whole_seconds(now - since));
            if (!before) return held;
            return fmt::format("{}, after {} for {} s ({} s in all)", held, *before,
                               whole_seconds(since - before_since), whole_seconds(now - start));
        }
        std::this_thread::sleep_for(LOCK_POLL);
    }
}

}  // namespace

SaveLock::SaveLock() {
    if (t_outer_lock != nullptr) {
        refusal_ = t_outer_lock->refusal_;
        return;
    }
    outer_ = true;
    t_outer_lock = this;
    const Location hist = history_location();
    const fs::path file = hist.path.parent_path() / "zolt.lock";
    // Where the folder cannot be made no process can hold a lock in it either,
    // and the history cannot be written there: the save goes on and reports that.
    if (!ensure_folder(hist)) return;
    platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        refusal_ = fmt::format("cannot open the lock {}: {}", quote_path(file), std::strerror(errno));
        return;
    }
    struct stat st {};
    // In the shared folder a lock file of someone else could be held for ever.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (hist.shared && st.st_uid != ::geteuid())) {
        refusal_ = fmt::format("the lock {} is not a regular file of this user", quote_path(file));
        return;
    }
    if (auto why = wait_for_lock(fd.get(), file)) {
        refusal_ = std::move(*why);
        return;
    }
    platform::write_pid_record(fd.get());
    fd_ = std::move(fd);
}

SaveLock::~SaveLock() {
    // Waiters that read the file after the release find no pid of a holder gone.
    if (fd_) (void)::ftruncate(fd_.get(), 0);
    fd_.reset();  // releases the lock
    if (outer_) t_outer_lock = nullptr;
}

void push_color(std::vector<std::string>& list, std::string color, std::size_t size) {
    std::erase(list, color);
    list.insert(list.begin(), std::move(color));
    if (list.size() > size) list.resize(size);
}

std::vector<std::string> replay_pushes(std::vector<std::string> list, const std::vector<std::string>& pushed,
                                       std::size_t size) {
    for (const auto& color : pushed) push_color(list, color, size);
    return list;
}

std::string history_text(const std::vector<std::string>& colors) {
    std::string out = "colors = [\n";
    for (const auto& c : colors) {
        out += "    ";
        out += toml::quote_string(c);
        out += ",\n";
    }
    out += "]\n";
    return out;
}

}  // namespace detail

namespace {

using detail::Location;
using detail::quote_path;

// history.toml read as a list: its `colors`, or the built-in colors when the
// key is missing. The error is the reader's report.
std::expected<std::vector<std::string>, std::string> parse_history(std::string_view text) {
    auto doc = toml::parse_located(text);
    if (!doc) return std::unexpected(doc.error().report);
    const toml::Value* colors = doc->root().find("colors");
    if (colors == nullptr) return default_history_colors();
    auto list = toml::read_string_array(*colors);
    if (!list) {
        const toml::Value* at = colors;
        if (colors->is_array()) {
            for (const auto& e : colors->array) {
                if (e.type != toml::Type::String) {
                    return std::unexpected(toml::error_report(
                        text, e.pos, fmt::format("invalid type: {}, expected a string", e.describe())));
                }
            }
        }
        return std::unexpected(toml::error_report(text, at->pos, list.error().message));
    }
    return std::move(*list);
}

Location location_of_history(const fs::path& path) {
    Location loc = detail::history_location();
    if (loc.path == path) return loc;
    return {path, false};
}

}  // namespace

fs::path Config::get_config_path() { return detail::config_location().path; }
fs::path Config::get_history_path() { return detail::history_location().path; }

bool Config::backup_broken_file(const fs::path& path, std::string_view kind) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return false;
    if (path.empty() || path == path.root_path()) return false;
    const fs::path dir = path.parent_path();
    for (int n = 1; n <= 99; ++n) {
        const fs::path candidate = dir / fmt::format("{}_broken_{:02}.toml", kind, n);
        if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found) continue;
        auto moved = platform::rename_noreplace(path, candidate);
        if (moved) {
            log_step("Config", "Broken {} moved to {}", kind, quote_path(candidate));
            return true;
        }
        // Another process took this name between the check and the rename:
        // its backup stays, ours goes to the next free number.
        if (moved.error() == std::errc::file_exists) continue;
        return false;
    }
    log_error("Too many broken {} files! Backup skipped.", kind);
    return false;
}

Config Config::load_impl(bool quietly) {
    Config result = load_settings(quietly);
    result.history.colors = load_history_colors(get_history_path(), std::move(result.history.colors));
    return result;
}

Config Config::load_settings(bool quietly) {
    const Location loc = detail::config_location();
    const fs::path& path = loc.path;
    Config result;

    // Writes the template where the file was missing or broken; says so only
    // when it really was written.
    auto write_template = [&]() -> bool {
        auto written = detail::ensure_folder(loc);
        if (written) written = detail::write_text(loc, default_config_toml());
        if (!written) log_error("Error writing {}: {}", quote_path(path), written.error());
        return written.has_value();
    };

    auto text = detail::read_text(loc);
    if (!text && text.error().not_found) {
        if (write_template()) {
            log_step("Config", "Initialized new config from template: {}", quote_path(path));
        }
        result = DEFAULT_INSTANCE().clone();
    } else if (!text) {
        log_error("Error reading {}: {}", quote_path(path), text.error().message);
        result = DEFAULT_INSTANCE().clone();
    } else if (auto parsed = from_toml_str(*text); !parsed) {
        log_error("Error parsing {}: {}", quote_path(path), parsed.error().message);
        // A file named with --config is the user's (or any file a typo named):
        // it is reported and left as it is. Only the file of the default
        // location, which the program owns, is repaired.
        if (!loc.user_named && backup_broken_file(path, "config")) {
            log_warn("Falling back to defaults. Backup created.");
            (void)write_template();
        }
        result = DEFAULT_INSTANCE().clone();
    } else {
        result = std::move(*parsed);
        if (!quietly) log_step("Config", "Target confirmed: {}", quote_path(path));
        result.templates.merge_defaults();
        if (!quietly && !result.templates.copy.entries.contains(result.templates.selected)) {
            log_warn("templates.selected = {} is not in [templates.copy]; using {}",
                     platform::debug_quote(result.templates.selected),
                     platform::debug_quote(result.templates.resolved_selected()));
        }
    }
    return result;
}

std::vector<std::string> Config::load_history_colors(const fs::path& path,
                                                     std::vector<std::string> fallback) {
    auto text = detail::read_text(location_of_history(path));
    if (!text && text.error().not_found) return fallback;
    if (!text) {
        log_error("Error reading {}: {}", quote_path(path), text.error().message);
        log_warn("Falling back to config-embedded history.");
        return fallback;
    }
    auto colors = parse_history(*text);
    if (!colors) {
        log_error("Error parsing {}: {}", quote_path(path), colors.error());
        backup_broken_file(path, "history");
        log_warn("Falling back to config-embedded history.");
        return fallback;
    }
    return std::move(*colors);
}

std::expected<void, std::string> Config::save_history() {
    const Location loc = detail::history_location();
    const fs::path& path = loc.path;
    if (auto made = detail::ensure_folder(loc); !made) {
        return std::unexpected(fmt::format("Error creating history directory {}: {}",
                                           quote_path(path.parent_path()), made.error()));
    }

    // Other processes (probes, a pick, the daemon) save at the same time. A copy
    // of the list cannot tell a color another writer added from one this process
    // dropped, so what is written is the file's list as it is now, under the
    // lock, with this process's own pushes replayed on it.
    const detail::SaveLock lock;
    if (!lock) {
        return std::unexpected(
            fmt::format("Error writing {}: {}; the file is left as it is", quote_path(path), lock.refusal()));
    }
    auto existing = detail::read_text(loc);
    if (!existing && existing.error().refused) {
        return std::unexpected(
            fmt::format("Error writing {}: {}", quote_path(path), existing.error().message));
    }
    // A history file that cannot be read back, or no longer parses, was left by
    // a hand edit or a fault; it goes to a backup rather than being replaced
    // unseen. When it cannot be moved, it stays and nothing is written.
    const bool present = existing || !existing.error().not_found;
    std::expected<std::vector<std::string>, std::string> on_disk =
        existing ? parse_history(*existing) : std::unexpected(std::string());
    if (present && !on_disk) {
        if (!backup_broken_file(path, "history")) {
            return std::unexpected(
                fmt::format("Error writing {}: {}", quote_path(path),
                            existing ? "the existing file does not parse and could not be moved aside"
                                     : "the existing file could not be read and could not be moved aside"));
        }
    }
    // Without a usable file the list this process loaded (the fallback) is the
    // base, and its pushes are already in it.
    std::vector<std::string> list =
        on_disk ? detail::replay_pushes(std::move(*on_disk), history.pushed, history.size) : history.colors;

    if (auto w = detail::write_text(loc, detail::history_text(list)); !w) {
        return std::unexpected(fmt::format("Error writing {}: {}", quote_path(path), w.error()));
    }
    history.colors = std::move(list);
    history.pushed.clear();
    log_step("Config", "Saved history: {}", quote_path(path));
    return {};
}

SaveWaitStop::SaveWaitStop(std::stop_token token) : token_(std::move(token)), outer_(detail::t_wait_stop) {
    detail::t_wait_stop = &token_;
}

SaveWaitStop::~SaveWaitStop() { detail::t_wait_stop = outer_; }

void Config::take_saved_history(std::size_t saved_pushes, std::vector<std::string> written) {
    auto& pushed = history.pushed;
    pushed.erase(pushed.begin(),
                 pushed.begin() + static_cast<std::ptrdiff_t>(std::min(saved_pushes, pushed.size())));
    history.colors = detail::replay_pushes(std::move(written), pushed, history.size);
}

void Config::push_history(std::string color) {
    history.pushed.push_back(color);
    detail::push_color(history.colors, std::move(color), history.size);
}

}  // namespace zolt::core::config

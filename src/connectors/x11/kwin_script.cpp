#include "connectors/x11/kwin_script.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/terminal.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::connectors::x11 {

using core::terminal::log_info;
using core::terminal::log_step;

namespace {
// KWin answers at once when it runs; a session bus that hangs must not stall start-up for long.
constexpr std::chrono::seconds kCallTimeout{5};

constexpr std::string_view kScriptName = "zolt-skip-taskbar";

// KWin 6 calls managed windows "windows", KWin 5 "clients": the script asks
// for whichever the running KWin has.
constexpr std::string_view kScript = R"(
function applyRule(client) {
    if (client.resourceClass == "zolt") {
        client.skipTaskbar = true;
        client.skipSwitcher = true;
        client.keepAbove = true;
        client.demandsAttention = false;
    }
}

var clients = workspace.windowList ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < clients.length; i++) {
    applyRule(clients[i]);
}

if (workspace.windowAdded) {
    workspace.windowAdded.connect(applyRule);
} else {
    workspace.clientAdded.connect(applyRule);
}
)";

// The script file lives in a fresh owner-only folder, so no other user can
// swap it, read it or plant a link in its place; both go when this does.
class ScriptFile {
  public:
    static std::optional<ScriptFile> create(std::string_view content) {
        const char* env = std::getenv("TMPDIR");
        std::string dir = std::string(env && *env == '/' ? env : "/tmp") + "/zolt-kwin-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) return std::nullopt;
        ScriptFile f;
        f.dir_ = dir;
        std::string path = dir + "/.tmpXXXXXX.js";
        // mkostemps creates the file exclusively (never through a link) with mode 0600.
        platform::UniqueFd fd(::mkostemps(path.data(), 3, O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return std::nullopt;
        f.path_ = path;
        size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<size_t>(n);
        }
        return f;
    }

    ScriptFile(ScriptFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
        o.dir_.clear();
        o.path_.clear();
    }
    ScriptFile& operator=(ScriptFile&&) = delete;
    ~ScriptFile() {
        if (!path_.empty()) (void)::unlink(path_.c_str());
        if (!dir_.empty()) (void)::rmdir(dir_.c_str());
    }

    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    ScriptFile() = default;
    std::string dir_;
    std::string path_;
};

void log_unavailable(const std::string& error) {
    log_info("KWin Scripting not available (expected on non-KDE):");
    core::terminal::log_reason(error, "");
}

bool no_such_object(const Error& e) {
    return e.message.starts_with("org.freedesktop.DBus.Error.UnknownObject") ||
           e.message.starts_with("org.freedesktop.DBus.Error.UnknownMethod");
}

// Asks KWin to load the script: the id, none for a reply that is not one, or the bus's error.
Result<std::optional<int32_t>> load(platform::dbus::Connection& bus, const std::string& path) {
    auto m = bus.new_method_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript");
    if (!m) return std::unexpected(m.error());
    m->append(path).append(kScriptName);
    auto reply = bus.call(*m, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "i") return std::nullopt;
    auto id = reply->read_int32();
    if (!id) return std::nullopt;
    return *id;
}

Result<bool> scripting_call(platform::dbus::Connection& bus, const char* method) {
    auto m = bus.new_method_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method);
    if (!m) return std::unexpected(m.error());
    m->append(kScriptName);
    auto reply = bus.call(*m, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    if (reply->signature() != "b") return fail("KWin answered {} with '{}'", method, reply->signature());
    return reply->read_bool();
}

Result<void> run_at(platform::dbus::Connection& bus, const std::string& path) {
    auto m = bus.new_method_call("org.kde.KWin", path, "org.kde.kwin.Script", "run");
    if (!m) return std::unexpected(m.error());
    auto reply = bus.call(*m, kCallTimeout);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

// KWin 6 puts script `id` at /Scripting/Script<id>, KWin 5 at /<id>. KWin
// answers `run` once it has read the file and evaluated the script.
Result<void> run(platform::dbus::Connection& bus, int32_t id) {
    auto ran = run_at(bus, fmt::format("/Scripting/Script{}", id));
    if (ran || !no_such_object(ran.error())) return ran;
    return run_at(bus, fmt::format("/{}", id));
}
}  // namespace

std::string_view kwin_hints_script() { return kScript; }

void load_kwin_hints(platform::dbus::Connection& bus) {
    auto file = ScriptFile::create(kScript);
    if (!file) return;
    auto loaded = load(bus, file->path());
    if (!loaded) {
        log_unavailable(loaded.error().message);
        return;
    }
    if (!*loaded) return;
    int32_t id = **loaded;
    if (id < 0) {
        // KWin keeps one script per name, and a zolt before this one left
        // its script loaded: replace it, it may be one that never ran.
        (void)scripting_call(bus, "unloadScript");
        auto again = load(bus, file->path());
        if (again && *again) id = **again;
    }
    log_step("KWin", "Skip-taskbar script loaded (id: {})", id);
    if (id < 0) {
        log_info(
            "KWin would not load the window hints script (id: {}); the overlay may show in the task bar.",
            id);
        return;
    }
    if (auto ran = run(bus, id); !ran) {
        log_info("KWin loaded the window hints script (id: {}) but did not run it:", id);
        core::terminal::log_reason(ran.error().message, "");
        return;
    }
    // A script that fails in KWin is dropped at once, so one still loaded after
    // `run` has answered is one that ran through.
    if (auto loaded = scripting_call(bus, "isScriptLoaded"); loaded && !*loaded)
        log_info("KWin stopped the window hints script (id: {}) with an error (see KWin's log).", id);
}

}  // namespace zolt::connectors::x11

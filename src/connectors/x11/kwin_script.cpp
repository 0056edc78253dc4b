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
#include "platform/fd.hpp"

namespace zolt::connectors::x11 {

using core::terminal::log_info;
using core::terminal::log_step;

namespace {
// KWin answers at once when it runs; a session bus that hangs must not stall start-up for long.
constexpr std::chrono::seconds kCallTimeout{5};

constexpr std::string_view kScript = R"(
function applyRule(client) {
    if (client.resourceClass == "zolt") {
        client.skipTaskbar = true;
        client.skipSwitcher = true;
        client.keepAbove = true;
        client.demandsAttention = false;
    }
}

var clients = workspace.windowList();
for (var i = 0; i < clients.length; i++) {
    applyRule(clients[i]);
}

workspace.windowAdded.connect(applyRule);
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

bool is_object_path(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p == "/") return true;
    if (p.back() == '/') return false;
    char prev = '/';
    for (char ch : p.substr(1)) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '_' || ch == '/';
        if (!ok || (ch == '/' && prev == '/')) return false;
        prev = ch;
    }
    return true;
}

void log_unavailable(const std::string& error) {
    log_info("KWin Scripting not available (expected on non-KDE):");
    core::terminal::log_reason(error, "");
}
}  // namespace

std::string_view kwin_hints_script() { return kScript; }

void load_kwin_hints(platform::dbus::Connection& bus) {
    auto file = ScriptFile::create(kScript);
    if (!file) return;
    auto load = bus.new_method_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript");
    if (!load) return;
    load->append(file->path()).append("zolt-skip-taskbar");
    auto reply = bus.call(*load, kCallTimeout);
    if (!reply) {
        log_unavailable(reply.error().message);
        return;
    }
    if (reply->signature() != "i") return;
    auto id = reply->read_int32();
    if (!id) return;
    const std::string path = fmt::format("/Scripting/Script{}", *id);
    if (is_object_path(path)) {
        if (auto run = bus.new_method_call("org.kde.KWin", path, "org.kde.kwin.Script", "run"))
            (void)bus.call(*run, kCallTimeout);
    }
    log_step("KWin", "Skip-taskbar script loaded (id: {})", *id);
}

}  // namespace zolt::connectors::x11

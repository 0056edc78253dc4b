#pragma once
// Helpers for the daemon service tests: a private home (configuration, state,
// fonts), no display or session bus unless a test asks for one, and fake
// programs on PATH that record how they were started.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace zolt::test {

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spill(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder under /tmp with XDG folders pointing into it; the display,
// the session bus and the font folder override are cleared for the test.
class DaemonHome {
  public:
    DaemonHome() {
        std::string tmpl = "/tmp/zolt-daemon-XXXXXX";
        root = ::mkdtemp(tmpl.data());
        config_home_.set((root / "config").string());
        state_home_.set((root / "state").string());
        home_.set(root.string());
        wayland_.unset();
        display_.unset();
        bus_.set("unix:path=" + (root / "no-bus").string());
        font_dir_.unset();
    }
    ~DaemonHome() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    DaemonHome(const DaemonHome&) = delete;
    DaemonHome& operator=(const DaemonHome&) = delete;

    [[nodiscard]] std::filesystem::path config_file() const { return root / "config/zolt/config.toml"; }
    [[nodiscard]] std::filesystem::path history_file() const { return root / "state/zolt/history.toml"; }

    // A shell script at bin/NAME; bin/ is what fake_path() puts on PATH.
    void fake_program(const std::string& name, const std::string& body) const {
        const auto path = root / "bin" / name;
        spill(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    [[nodiscard]] std::string fake_path() const { return (root / "bin").string() + ":/usr/bin:/bin"; }

    std::filesystem::path root;

  private:
    ScopedEnv config_home_{"XDG_CONFIG_HOME"};
    ScopedEnv state_home_{"XDG_STATE_HOME"};
    ScopedEnv home_{"HOME"};
    ScopedEnv wayland_{"WAYLAND_DISPLAY"};
    ScopedEnv display_{"DISPLAY"};
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS"};
    ScopedEnv font_dir_{"ZOLT_FONT_DIR"};
};

// The history file as the daemon writes it.
inline std::string history_text(const std::vector<std::string>& colors) {
    std::string out = "colors = [\n";
    for (const auto& c : colors) out += "    \"" + c + "\",\n";
    return out + "]\n";
}

}  // namespace zolt::test

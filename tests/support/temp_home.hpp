#pragma once
// A throw-away home folder for running zolt as a process: its own configuration
// and state folders, removed again with everything in them.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zolt::test {

struct TempHome {
    std::filesystem::path root;
    // Under /tmp, or under `base` (a folder also seen from inside the rig's mount namespace).
    explicit TempHome(const std::filesystem::path& base = "/tmp") {
        std::filesystem::create_directories(base);
        std::string tmpl = (base / "zolt-home-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "state");
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    [[nodiscard]] std::filesystem::path config_file() const { return root / "config/zolt/config.toml"; }
    [[nodiscard]] std::filesystem::path history_file() const { return root / "state/zolt/history.toml"; }

    // The XDG variables pointing here, on top of `extra` and a minimal PATH.
    [[nodiscard]] std::vector<std::string> env_list() const {
        return {"XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_STATE_HOME=" + (root / "state").string(), "HOME=" + root.string()};
    }
    [[nodiscard]] std::map<std::string, std::string> env(
        std::map<std::string, std::string> extra = {}) const {
        extra["XDG_CONFIG_HOME"] = (root / "config").string();
        extra["XDG_STATE_HOME"] = (root / "state").string();
        extra["HOME"] = root.string();
        return base_env(extra);
    }

    void write(const std::filesystem::path& path, const std::string& text) const { write_file(path, text); }
};

// Runs the built zolt with the given arguments and the whole environment `env`.
inline ProcessResult run_zolt(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                              std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv{zolt_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.env = std::move(env);
    o.stdin_text = std::move(input);
    return run_process(argv, o);
}

}  // namespace zolt::test

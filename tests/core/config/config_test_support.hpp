#pragma once
// Helpers for the configuration tests: a private folder tree standing in for
// the user's home, set through the environment for the length of a test.

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace zolt::test {

// XDG_CONFIG_HOME, XDG_STATE_HOME and HOME all inside one temporary folder.
struct Home {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    ScopedEnv state{"XDG_STATE_HOME", (dir.path() / "state").string()};
    ScopedEnv home{"HOME", (dir.path() / "home").string()};

    [[nodiscard]] std::filesystem::path config_file() const {
        return dir.path() / "config" / "zolt" / "config.toml";
    }
    [[nodiscard]] std::filesystem::path history_file() const {
        return dir.path() / "state" / "zolt" / "history.toml";
    }
};

}  // namespace zolt::test

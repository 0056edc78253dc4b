// --config: the set-once path replaces the configuration file but not the
// history file. Its own test program, since the override lasts the process.

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/config_test_support.hpp"

namespace zolt::core::config {
namespace {
namespace fs = std::filesystem;
using test::Home;
using test::read_file;
using test::StderrCapture;
using test::write_file;

TEST(ConfigOverride, NamedFileIsLoadedAndRepairedInPlace) {
    Home home;
    const fs::path custom = home.dir.path() / "elsewhere" / "picker.toml";
    write_file(custom, "[pick]\nenabled = false\n");
    write_file(home.history_file(), "colors = [\"#0A0B0C\"]\n");

    ASSERT_TRUE(CONFIG_OVERRIDE_PATH.set(custom));
    EXPECT_FALSE(CONFIG_OVERRIDE_PATH.set(home.dir.path() / "second.toml"));  // only the first write counts
    EXPECT_EQ(Config::get_config_path(), custom);
    EXPECT_EQ(Config::get_history_path(), home.history_file());

    {
        StderrCapture err;
        Config c = Config::load_impl(false);
        EXPECT_FALSE(c.pick.enabled);
        EXPECT_EQ(c.history.colors, std::vector<std::string>{"#0A0B0C"});
        EXPECT_EQ(err.lines(),
                  std::vector<std::string>{"[    Config] Target confirmed: \"" + custom.string() + "\""});
    }
    EXPECT_FALSE(fs::exists(home.config_file()));

    write_file(custom, "[pick\n");
    StderrCapture err;
    (void)Config::load_impl(true);
    EXPECT_EQ(read_file(custom.parent_path() / "config_broken_01.toml"), "[pick\n");
    EXPECT_EQ(read_file(custom), default_config_toml());
}

}  // namespace
}  // namespace zolt::core::config

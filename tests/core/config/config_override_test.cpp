// --config: the set-once path replaces the configuration file but not the
// history file. Its own test program, since the override lasts the process.

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/config/config_test_support.hpp"

namespace zolt::core::config {
namespace {
namespace fs = std::filesystem;
using test::Home;
using test::read_file;
using test::StderrCapture;
using test::write_file;

TEST(ConfigOverride, NamedFileIsLoadedButNeverRepaired) {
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

    // A file the user named is theirs: a load that cannot read it reports where
    // and goes on with the defaults, but never moves or rewrites it.
    write_file(custom, "[pick]\nenabled = flase\n");
    {
        StderrCapture err;
        Config c = Config::load_impl(true);
        EXPECT_EQ(c.pick, DEFAULT_INSTANCE().pick);
        const std::string text = err.text();
        EXPECT_NE(
            text.find("Error parsing \"" + custom.string() + "\": TOML parse error at line 2, column 11"),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find("Backup"), std::string::npos) << text;
    }
    EXPECT_EQ(read_file(custom), "[pick]\nenabled = flase\n");
    EXPECT_FALSE(fs::exists(custom.parent_path() / "config_broken_01.toml"));
    EXPECT_EQ(std::distance(fs::directory_iterator(custom.parent_path()), fs::directory_iterator{}), 1);

    // A save does not repair it either: the file stays as the user left it.
    {
        StderrCapture err;
        DEFAULT_INSTANCE().clone().save();
    }
    EXPECT_EQ(read_file(custom), "[pick]\nenabled = flase\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(custom.parent_path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace zolt::core::config

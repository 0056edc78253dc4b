// Plain mutter (no gnome-shell) with GNOME's portal stack: the portal takes its pictures
// through gnome-shell and never answers here. The outputs are listed without it, and a
// capture fails soon with the reason instead of waiting on a portal that cannot answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/gnome.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class PlainMutter : public ::testing::Test {
  protected:
    void SetUp() override {
        auto desk = load_gnome(mutter_dir());
        ASSERT_TRUE(desk.has_value()) << desk.error().message;
        desk_ = std::move(*desk);
        ::unsetenv("DISPLAY");
    }
    RunResult zolt(std::vector<std::string> args) const {
        args.insert(args.begin(), zolt_binary());
        return desk_.run(args, RunOptions{.timeout = 25s, .extra_env = home_.env_list()});
    }
    Rig desk_;
    TempHome home_;
};

TEST_F(PlainMutter, MonitorsListsTheOutput) {
    auto r = zolt({"--monitors"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out,
              "# coords: absolute logical (compositor space)\n0\tMeta-0\t1920x1080\t0,0\t1.00\tnormal\n");
}

TEST_F(PlainMutter, CapturesFailSoonNamingTheMissingShell) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--pixel", "240,135"}, {"--pick"}}) {
        SCOPED_TRACE(args.front());
        auto r = zolt(args);
        EXPECT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.exit_code, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(
            r.err, HasSubstr("gnome-shell's screenshot service (org.gnome.Shell.Screenshot) is not running"));
        EXPECT_THAT(r.err, HasSubstr("wlr-screencopy: this compositor does not offer it"));
    }
}

}  // namespace
}  // namespace zolt::test

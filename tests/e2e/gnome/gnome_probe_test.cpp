// The probe modes on a real gnome-shell, whose screen only the Screenshot portal captures
// (no wlr-screencopy, no KWin): colors of the known picture, the output list without a
// capture, and what the user is told about the portal's permission and its dialog.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/gnome.hpp"
#include "support/process.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

class GnomeProbe : public GnomeTest {
  protected:
    RunResult zolt(std::vector<std::string> args, std::string input = {}) const {
        args.insert(args.begin(), zolt_binary());
        return desk().run(args, RunOptions{.timeout = 60s, .extra_env = env(), .input = std::move(input)});
    }
    // Points well inside each quadrant, away from the pointer's resting place and the hot corner.
    std::string point(int q) const {
        const int x = q % 2 == 0 ? width() / 8 : width() * 7 / 8;
        const int y = q < 2 ? height() / 8 : height() * 7 / 8;
        return fmt::format("{},{}", x, y);
    }
};

TEST_F(GnomeProbe, PixelsReadEveryQuadrantOfTheKnownPicture) {
    auto r = zolt({"--pixels", point(0) + ";" + point(1) + ";" + point(2) + ";" + point(3)});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, html(quadrant(0)) + "\n" + html(quadrant(1)) + "\n" + html(quadrant(2)) + "\n" +
                         html(quadrant(3)) + "\n");
}

TEST_F(GnomeProbe, StdinSamplesEachLineFromOneCapture) {
    auto r = zolt({"--stdin", "--with-coords"}, point(3) + "\n\njunk\n" + point(0) + "\n");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out,
              fmt::format("{}\t{}\n{}\t{}\n", point(3), html(quadrant(3)), point(0), html(quadrant(0))));
    EXPECT_THAT(r.err, HasSubstr("warning: line 3:"));
}

TEST_F(GnomeProbe, ClipboardRelayCopiesEveryValue) {
    // wl-copy needs a keyboard on the seat, which the headless one has only with input.
    auto input = mutter_input(desk());
    auto r = zolt({"--pixels", point(1) + ";" + point(2), "-c"});
    ASSERT_TRUE(r.ok()) << r.describe();
    auto paste = desk().run({"wl-paste", "--no-newline"}, RunOptions{.timeout = 10s});
    ASSERT_TRUE(paste.ok()) << paste.describe();
    EXPECT_EQ(paste.out, html(quadrant(1)) + "\n" + html(quadrant(2)));
}

// KWin is not part of this desktop: nothing is asked of it and nothing is said to be offline.
TEST_F(GnomeProbe, KwinIsNeitherAskedNorCalledOffline) {
    auto r = zolt({"-v", "--pixel", point(0)});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, html(quadrant(0)) + "\n");
    EXPECT_THAT(r.err, Not(HasSubstr("offline")));
    EXPECT_THAT(r.err, Not(HasSubstr("KWin capture skipped")));
    EXPECT_THAT(r.err, HasSubstr("Skipping KWin DBus capture (KWin is not running)."));
}

// The outputs describe the layout: no capture, so no permission is needed.
TEST_F(GnomeProbe, MonitorsListsTheOutputWithoutCapturing) {
    ASSERT_TRUE(set_screenshot_permission(ScreenshotPermission::No));
    auto r = zolt({"--monitors"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.out, fmt::format("# coords: absolute logical (compositor space)\n"
                                 "0\tMeta-0\t{}x{}\t0,0\t1.00\tnormal\n",
                                 width(), height()));
}

TEST_F(GnomeProbe, StoredDenialIsReportedAsDeniedWithTheWayBack) {
    ASSERT_TRUE(set_screenshot_permission(ScreenshotPermission::No));
    auto r = zolt({"--pixel", point(0)});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(
        r.err,
        HasSubstr("Error: All capture methods failed (Portal): Portal request didn't succeed: Denied\n"));
    EXPECT_THAT(r.err, HasSubstr("permission store keeps \"no\""));
    EXPECT_THAT(r.err, HasSubstr("SetPermission screenshot true screenshot '' \"['yes']\""));
    EXPECT_THAT(r.err, HasSubstr("wlr-screencopy: this compositor does not offer it"));
    EXPECT_THAT(r.err, Not(HasSubstr("KWin"))) << "KWin is not this desktop";
}

// Without a stored answer the portal asks the user; zolt says so while it waits, and the
// user's answer ends the wait either way.
TEST_F(GnomeProbe, DialogIsNamedWhileItWaitsAndTheAnswerEndsTheWait) {
    struct Case {
        const char* name;
        std::vector<const char*> keys;
        int code;
        std::string out;
        const char* err;
    } cases[] = {
        {"deny (the dialog's focus)", {"key Return"}, 1, "", "Portal request didn't succeed: Denied"},
        {"allow", {"key Tab", "key Return"}, 0, html(quadrant(0)) + "\n", ""},
    };
    auto input = mutter_input(desk());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set_screenshot_permission(ScreenshotPermission::None));
        ZoltRun run(desk(), {"--pixel", point(0)}, env());
        // The dialog is answered whatever zolt said: one left open would cover the next tests.
        const bool named = run.wait_for("it may be showing a permission dialog", 20s);
        for (const char* key : c.keys) {
            auto sent = input->command(key, 15s);
            ASSERT_TRUE(sent) << sent.error().message;
        }
        EXPECT_TRUE(named) << run.err();
        EXPECT_THAT(run.err(), HasSubstr("(\"Allow Applications to Take Screenshots?\" on GNOME)"));
        auto done = run.finish(30s);
        EXPECT_EQ(done.code, c.code) << done.err;
        EXPECT_EQ(done.out, c.out) << done.err;
        EXPECT_THAT(done.err, HasSubstr(c.err));
    }
}

}  // namespace
}  // namespace zolt::test

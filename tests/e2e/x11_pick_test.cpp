// A one-shot --pick on the rig's Xvfb (two RandR monitors, no Wayland): the
// overlay window's properties, clicks and keys that pick the pixel ImageMagick
// reads at the same point of a root where every pixel differs, cancelling, a
// pick that ends at its click, and a depth-16 server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/x11_support.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

class X11PickE2E : public X11E2E {};

TEST_F(X11PickE2E, ClickPicksThePixelUnderThePointerOnEachMonitor) {
    // One point inside LEFT, one inside RIGHT, one below RIGHT in no monitor at all.
    for (auto [x, y] : {std::pair{613, 377}, std::pair{2501, 419}, std::pair{2702, 1001}}) {
        auto z = start_zolt({"--pick", "-f", "html", "--average", "1"});
        ASSERT_TRUE(z);
        ASSERT_NE(wait_for_overlay(), "") << z->err();
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}).ok());
        auto r = finish(*z, 10s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, html_at(x, y) + "\n") << x << "," << y;
    }
}

TEST_F(X11PickE2E, KeysPickAtTheStartPositionAndNudgeByPhysicalKey) {
    // The pointer rests where QueryPointer finds it; Enter picks there, and
    // Right then Down move the aim one pixel each before Space stashes and Enter ends.
    ASSERT_TRUE(xdotool({"mousemove", "1201", "333"}).ok());
    auto z = start_zolt({"--pick", "-f", "html", "--average", "1", "-v"});
    ASSERT_TRUE(z);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"key", "space"}).ok());
    ASSERT_TRUE(xdotool({"key", "Right", "Down"}).ok());
    ASSERT_TRUE(xdotool({"key", "Return"}).ok());
    auto r = finish(*z, 10s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Using XQueryPointer: 1201, 333 (stale under XWayland)"));
    EXPECT_EQ(r.out, html_at(1201, 333) + "\n" + html_at(1202, 334) + "\n");
}

TEST_F(X11PickE2E, EscapeAndRightClickCancelWith130) {
    for (const char* how : {"escape", "right"}) {
        auto z = start_zolt({"--pick"});
        ASSERT_TRUE(z);
        ASSERT_NE(wait_for_overlay(), "") << z->err();
        if (std::string(how) == "escape")
            ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
        else
            ASSERT_TRUE(xdotool({"mousemove", "100", "100", "click", "3"}).ok());
        auto r = finish(*z, 10s);
        EXPECT_EQ(r.exit_code, 130) << how << ": " << r.err;
        EXPECT_EQ(r.out, "") << how;
        EXPECT_THAT(r.err, HasSubstr("pick cancelled")) << how;
    }
}

// Whatever follows the picking click or key within the pick animation, or queued
// behind it in the same burst of input, neither adds a color nor throws the pick away.
TEST_F(X11PickE2E, TheClickThatPicksEndsThePick) {
    struct Case {
        const char* name;
        std::vector<std::string> burst;  // one write to the server
    };
    const Case cases[] = {
        {"double click", {"click", "1", "click", "1"}},
        {"click + Escape", {"click", "1", "key", "Escape"}},
        {"click + right click", {"click", "1", "click", "3"}},
        {"click + Space", {"click", "1", "key", "space"}},
        {"Return twice", {"key", "Return", "key", "Return"}},
    };
    const int x = 733, y = 411;
    for (const char* effect : {"converge", "fireflies", "none"}) {
        home_->write(home_->config_file(), fmt::format("[physics]\nblink_effect = \"{}\"\n", effect));
        for (const auto& c : cases) {
            ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}).ok());
            auto z = start_zolt({"--pick", "-f", "html", "--average", "1"});
            ASSERT_TRUE(z);
            ASSERT_NE(wait_for_overlay(), "") << z->err();
            std::vector<std::string> burst{tool("xinput_burst")};
            burst.insert(burst.end(), c.burst.begin(), c.burst.end());
            ASSERT_TRUE(rig().run(burst).ok()) << c.name;
            auto r = finish(*z, 10s);
            EXPECT_EQ(r.exit_code, 0) << effect << ", " << c.name << ": " << r.err;
            EXPECT_EQ(r.out, html_at(x, y) + "\n") << effect << ", " << c.name;
        }
    }
}

TEST_F(X11PickE2E, WindowIsAnOverrideRedirectUtilityOverTheWholeRoot) {
    auto z = start_zolt({"--pick", "-v"});
    ASSERT_TRUE(z);
    const std::string id = wait_for_overlay();
    ASSERT_NE(id, "") << z->err();
    auto props = rig().run({"xprop", "-id", id});
    ASSERT_TRUE(props.ok()) << props.describe();
    EXPECT_THAT(props.out, HasSubstr("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_UTILITY\n"));
    EXPECT_THAT(props.out, HasSubstr("WM_CLASS(STRING) = \"Tintavo\", \"zolt\"\n"));
    EXPECT_THAT(props.out, HasSubstr("WM_NAME(STRING) = \"Tintavo\"\n"));
    EXPECT_THAT(props.out, HasSubstr("_NET_WM_NAME(UTF8_STRING) = \"Tintavo\"\n"));
    auto info = rig().run({"xwininfo", "-id", id});
    ASSERT_TRUE(info.ok()) << info.describe();
    EXPECT_THAT(info.out, HasSubstr("Absolute upper-left X:  0\n"));
    EXPECT_THAT(info.out, HasSubstr("Absolute upper-left Y:  0\n"));
    EXPECT_THAT(info.out, HasSubstr("Width: 3200\n"));
    EXPECT_THAT(info.out, HasSubstr("Height: 1080\n"));
    EXPECT_THAT(info.out, HasSubstr("Override Redirect State: yes\n"));
    // Only the back-end line of the daemon's start-up hints.
    EXPECT_TRUE(z->wait_err("X11 backend active", 1, 5s));
    EXPECT_THAT(z->err(), Not(HasSubstr("SIGUSR1 (Pick Color)")));
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    EXPECT_EQ(finish(*z, 10s).exit_code, 130);
}

TEST_F(X11PickE2E, SigusrOneEndsAPickWithTheDefaultAction) {
    auto z = start_zolt({"--pick"});
    ASSERT_TRUE(z);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    z->signal(SIGUSR1);
    auto r = finish(*z, 10s);
    EXPECT_EQ(r.exit_code, 128 + SIGUSR1) << r.err;
}

TEST_F(X11PickE2E, DepthSixteenServerFailsWithAClearError) {
    auto z = start_zolt({"--pick"}, {"DISPLAY=" + rig().get("DISPLAY16")});
    ASSERT_TRUE(z);
    auto r = finish(*z, 20s);
    ASSERT_FALSE(r.timed_out) << "a --pick that cannot capture must not wait forever";
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: Failed to capture screen via XCB: XCB get_image: short data"));
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zolt::test

// The daemon on Xvfb (no Wayland): start-up lines, SIGUSR1 opening the overlay
// (also when it arrives before the daemon is ready), a second SIGUSR1 picking,
// SIGUSR2 starting the launcher, and a daemon pick closing the overlay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/x11_support.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class X11DaemonE2E : public X11E2E {
  protected:
    std::unique_ptr<BackgroundProcess> start_daemon() {
        auto z = start_zolt({});
        if (z && !z->wait_for_stderr("Daemon resumed/ready. Waiting for hotkeys...", 20s))
            ADD_FAILURE() << "the daemon did not get ready:\n" << z->err();
        return z;
    }
    void stop(std::unique_ptr<BackgroundProcess>& z) {
        z->signal(SIGTERM);
        (void)z->wait(10s);
    }
};

TEST_F(X11DaemonE2E, StartsWithTheSignalHintsAndOpensOnSigusrOne) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    const std::string start = z->err();
    EXPECT_THAT(start, HasSubstr("X11 backend active"));
    EXPECT_THAT(start, HasSubstr("SIGUSR1 (Pick Color): pkill -SIGUSR1 -x zolt\n"));
    EXPECT_THAT(start, HasSubstr("SIGUSR2 (Open Menu):  pkill -SIGUSR2 -x zolt\n"));
    EXPECT_THAT(start, HasSubstr("bindsym $mod+Shift+p exec pkill -SIGUSR1 -x zolt\n"));

    z->signal(SIGUSR1);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    EXPECT_THAT(z->err(), HasSubstr("Received SIGUSR1 (X11). Launching overlay."));
    EXPECT_THAT(z->err(), HasSubstr("LaunchOverlay event received!"));
    // A pick ends the overlay, and the daemon stays for the next one.
    ASSERT_TRUE(xdotool({"mousemove", "700", "200", "click", "1"}).ok());
    ASSERT_TRUE(z->wait_for_stderr("Overlay closed.", 10s)) << z->err();
    EXPECT_TRUE(wait_overlay_gone());
    z->signal(SIGUSR1);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    ASSERT_TRUE(wait_overlay_gone());
    EXPECT_EQ(z->count_in_stderr("Overlay closed."), 2u);
    stop(z);
}

TEST_F(X11DaemonE2E, SigusrOneWhileOpenPicksLikeALeftClick) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    z->signal(SIGUSR1);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"mousemove", "900", "300"}).ok());
    z->signal(SIGUSR1);
    ASSERT_TRUE(z->wait_for_stderr("Overlay already active. Simulating LMB click.", 10s)) << z->err();
    ASSERT_TRUE(z->wait_for_stderr("Overlay closed.", 10s)) << z->err();
    stop(z);
}

TEST_F(X11DaemonE2E, ASignalBeforeTheSignalTaskIsReadyDoesNotEndTheDaemon) {
    auto z = start_zolt({});
    ASSERT_TRUE(z);
    // The configuration is read first thing when the color service is built,
    // well before the signal task exists.
    ASSERT_TRUE(z->wait_for_stderr("[    Config]", 20s)) << z->err();
    z->signal(SIGUSR1);
    ASSERT_TRUE(z->wait_for_stderr("Daemon resumed/ready", 20s)) << z->err();
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    EXPECT_THAT(z->err(), HasSubstr("Received SIGUSR1 (X11). Launching overlay."));
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    ASSERT_TRUE(wait_overlay_gone());
    stop(z);
}

TEST_F(X11DaemonE2E, SigusrTwoStartsTheLauncherEachTime) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    // One at a time: two pending signals of one kind merge into one.
    z->signal(SIGUSR2);
    ASSERT_TRUE(z->wait_for_stderr("Received SIGUSR2 (X11). Launching menu.", 10s)) << z->err();
    const size_t after_first = z->err().size();
    z->signal(SIGUSR2);
    ASSERT_TRUE(z->wait_for_stderr("Received SIGUSR2 (X11). Launching menu.", 10s, after_first)) << z->err();
    EXPECT_THAT(z->err(), testing::Not(HasSubstr("Overlay")));
    stop(z);
}

}  // namespace
}  // namespace zolt::test

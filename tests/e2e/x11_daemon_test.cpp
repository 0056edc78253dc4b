// The daemon on Xvfb (no Wayland): start-up lines, SIGUSR1 opening the overlay
// (also when it arrives before the daemon is ready), a second SIGUSR1 picking,
// SIGUSR2 starting the launcher, the hot key, the tray on the session bus, and
// a daemon pick landing on the clipboard and in the history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/x11_support.hpp"
#include "platform/dbus.hpp"
#include "platform/spawn.hpp"
#include "support/history_lock.hpp"
#include "support/menu_group.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class X11DaemonE2E : public X11E2E {
  protected:
    std::unique_ptr<Background> start_daemon() {
        auto z = start_zolt({});
        if (z && !z->wait_err("Daemon resumed/ready. Waiting for hotkeys...", 1, 20s))
            ADD_FAILURE() << "the daemon did not get ready:\n" << z->err();
        return z;
    }
    static void stop(std::unique_ptr<Background>& z) { z->stop(); }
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
    EXPECT_TRUE(z->wait_err("Received SIGUSR1 (X11). Launching overlay.", 1, 5s));
    EXPECT_TRUE(z->wait_err("LaunchOverlay event received!", 1, 5s));
    // A pick ends the overlay, and the daemon stays for the next one.
    ASSERT_TRUE(xdotool({"mousemove", "700", "200", "click", "1"}).ok());
    ASSERT_TRUE(z->wait_err("Overlay closed.", 1, 10s)) << z->err();
    EXPECT_TRUE(wait_overlay_gone());
    z->signal(SIGUSR1);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    ASSERT_TRUE(wait_overlay_gone());
    EXPECT_TRUE(z->wait_err("Overlay closed.", 2, 10s)) << z->err();
    stop(z);
}

TEST_F(X11DaemonE2E, SigusrOneWhileOpenPicksLikeALeftClick) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    z->signal(SIGUSR1);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    ASSERT_TRUE(xdotool({"mousemove", "900", "300"}).ok());
    z->signal(SIGUSR1);
    ASSERT_TRUE(z->wait_err("Overlay already active. Simulating LMB click.", 1, 10s)) << z->err();
    ASSERT_TRUE(z->wait_err("Overlay closed.", 1, 10s)) << z->err();
    stop(z);
}

// A wheel turn queued behind the Enter that picks, in the same burst of input,
// belongs to no pick: the magnifier it would widen or narrow is not changed,
// and config.toml stays as it was. The same turn ahead of Enter is saved.
TEST_F(X11DaemonE2E, AWheelTurnQueuedBehindEnterChangesNothing) {
    // No pick animation: Enter ends the session at once, with the turn already queued.
    home_->write(home_->config_file(), "[physics]\nblink_effect = \"none\"\n\n[magnifier]\naperture = 15\n");
    auto z = start_daemon();
    ASSERT_TRUE(z);
    const std::string before = read_file(home_->config_file());
    size_t closed = 0;
    auto pick_with = [&](std::vector<std::string> steps) {
        z->signal(SIGUSR1);
        ASSERT_NE(wait_for_overlay(), "") << z->err();
        steps.insert(steps.begin(), tool("xinput_burst"));
        ASSERT_TRUE(rig().run(steps).ok());
        ASSERT_TRUE(z->wait_err("Overlay closed.", ++closed, 10s)) << z->err();
        EXPECT_TRUE(wait_overlay_gone());
    };
    for (const char* wheel : {"4", "5"}) {
        pick_with({"key", "Return", "click", wheel});
        EXPECT_EQ(read_file(home_->config_file()), before) << "wheel button " << wheel;
    }
    pick_with({"click", "4", "key", "Return"});
    EXPECT_NE(read_file(home_->config_file()), before) << "a turn before Enter is saved";
    stop(z);
}

TEST_F(X11DaemonE2E, ASignalBeforeTheSignalTaskIsReadyDoesNotEndTheDaemon) {
    auto z = start_zolt({});
    ASSERT_TRUE(z);
    // The configuration is read first thing when the color service is built,
    // well before the signal task exists.
    ASSERT_TRUE(z->wait_err("[    Config]", 1, 20s)) << z->err();
    z->signal(SIGUSR1);
    ASSERT_TRUE(z->wait_err("Daemon resumed/ready", 1, 20s)) << z->err();
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    EXPECT_TRUE(z->wait_err("Received SIGUSR1 (X11). Launching overlay.", 1, 5s));
    ASSERT_TRUE(xdotool({"key", "Escape"}).ok());
    ASSERT_TRUE(wait_overlay_gone());
    stop(z);
}

TEST_F(X11DaemonE2E, SigusrTwoStartsTheLauncherEachTime) {
    // A launcher that ends at once: a real one (rofi) would keep the keyboard
    // grabbed on the display after this test.
    home_->write(home_->config_file(), "[system]\nmenu_command = [\"/bin/true\"]\n");
    auto z = start_daemon();
    ASSERT_TRUE(z);
    // One at a time: two pending signals of one kind merge into one.
    z->signal(SIGUSR2);
    ASSERT_TRUE(z->wait_err("Received SIGUSR2 (X11). Launching menu.", 1, 10s)) << z->err();
    z->signal(SIGUSR2);
    ASSERT_TRUE(z->wait_err("Received SIGUSR2 (X11). Launching menu.", 2, 10s)) << z->err();
    EXPECT_THAT(z->err(), testing::Not(HasSubstr("Overlay")));
    stop(z);
}

// Calls a method of the daemon's tray item on the rig's session bus.
Result<> call_tray(const Rig& rig, std::string_view member,
                   std::optional<std::pair<int32_t, int32_t>> point = {}) {
    auto bus = platform::dbus::Connection::open_address(rig.get("DBUS_SESSION_BUS_ADDRESS"));
    if (!bus) return std::unexpected(bus.error());
    auto m = bus->new_method_call("org.kde.StatusNotifierItem.Tintavo", "/StatusNotifierItem",
                                  "org.kde.StatusNotifierItem", member);
    if (!m) return std::unexpected(m.error());
    if (point) m->append(point->first).append(point->second);
    auto r = bus->call(*m, std::chrono::seconds(5));
    if (!r) return std::unexpected(r.error());
    return {};
}

TEST_F(X11DaemonE2E, TrayClickStartsAtItsPointAndThePickReachesClipboardAndHistory) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    ASSERT_TRUE(xdotool({"mousemove", "30", "40"}).ok());
    // The tray's name appears once its task has registered it.
    Result<> clicked = fail("not tried");
    for (int i = 0; i < 100 && !clicked; ++i) {
        clicked = call_tray(rig(), "Activate", std::pair{2510, 333});
        if (!clicked) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(clicked) << clicked.error().message << "\n" << z->err();
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    EXPECT_TRUE(z->wait_err("Using explicit coords from DBus tray: 2510, 333", 1, 5s)) << z->err();
    // Enter picks where the tray click said, not where the pointer rests.
    ASSERT_TRUE(xdotool({"key", "Return"}).ok());
    ASSERT_TRUE(z->wait_err("Overlay closed.", 1, 10s)) << z->err();
    const std::string want = html_at(2510, 333);
    auto clip = rig().run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(clip.out, want) << clip.describe();
    EXPECT_THAT(read_file(home_->history_file()), HasSubstr("\"" + want + "\""));
    stop(z);
}

TEST_F(X11DaemonE2E, TrayQuitEndsTheDaemonWithSuccess) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    Result<> quit = fail("not tried");
    for (int i = 0; i < 100 && !quit; ++i) {
        quit = call_tray(rig(), "Quit");
        if (!quit) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(quit) << quit.error().message;
    auto r = finish(*z, 10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Quit event received."));
}

// A save waiting for the history lock (held by a process that runs, a minute's
// wait) holds nobody: the window leaves as the pick ends, the color reaches the
// clipboard, and SIGTERM ends the daemon at once, naming the color not saved.
TEST_F(X11DaemonE2E, ASaveWaitingForTheLockHoldsNeitherTheOverlayNorAQuit) {
    auto holder = platform::Child::spawn({.argv = {"sleep", "300"}});
    ASSERT_TRUE(holder) << holder.error().message;
    auto held = hold_history_lock(home_->history_file(), holder->pid());
    auto z = start_daemon();
    ASSERT_TRUE(z);
    z->signal(SIGUSR1);
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    const std::string want = html_at(700, 200);
    ASSERT_TRUE(xdotool({"mousemove", "700", "200", "click", "1"}).ok());
    EXPECT_TRUE(wait_overlay_gone(1s)) << z->err();
    ASSERT_TRUE(z->wait_err("Overlay closed.", 1, 5s)) << z->err();
    auto clip = rig().run({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(clip.out, want) << clip.describe();

    const auto asked = std::chrono::steady_clock::now();
    z->signal(SIGTERM);
    auto r = finish(*z, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << r.err;
    EXPECT_THAT(r.err, HasSubstr("1 color(s) not saved to the history: " + want));
}

TEST_F(X11DaemonE2E, HotKeyOpensAndASecondPressPicks) {
    auto z = start_daemon();
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->wait_err("Global Hotkey registered: Alt+Shift+X", 1, 10s)) << z->err();
    ASSERT_TRUE(xdotool({"mousemove", "1500", "600"}).ok());
    ASSERT_TRUE(xdotool({"key", "alt+shift+x"}).ok());
    ASSERT_NE(wait_for_overlay(), "") << z->err();
    EXPECT_TRUE(z->wait_err("Hotkey detected!", 1, 5s));
    ASSERT_TRUE(xdotool({"key", "alt+shift+x"}).ok());
    ASSERT_TRUE(z->wait_err("Overlay already active. Simulating LMB click.", 1, 10s)) << z->err();
    ASSERT_TRUE(z->wait_err("Overlay closed.", 1, 10s)) << z->err();
    const std::string want = html_at(1500, 600);
    EXPECT_EQ(rig().run({"xclip", "-o", "-selection", "clipboard"}).out, want);
    EXPECT_THAT(read_file(home_->history_file()), HasSubstr("\"" + want + "\""));
    stop(z);
}

// SIGTERM and SIGINT end the X11 daemon as its Quit does: an open launcher
// menu goes with it, the wrapper and all it started included.
TEST_F(X11DaemonE2E, QuitSignalsCloseAnOpenLauncherMenu) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        const auto pid_file = home_->root / fmt::format("menu-{}", sig);
        home_->write(home_->config_file(), lingering_menu_config(pid_file));
        auto z = start_daemon();
        ASSERT_TRUE(z);
        z->signal(SIGUSR2);
        const pid_t group = wait_for_menu(pid_file, 10s);
        ASSERT_GT(group, 0) << "the menu never started\n" << z->err();
        z->signal(sig);
        auto r = finish(*z, 10s);
        EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
        EXPECT_NE(r.err.find(fmt::format("Received SIG{}. Quitting.", sigabbrev_np(sig))), std::string::npos)
            << r.err;
        EXPECT_TRUE(group_ends(group, 5s)) << testing::PrintToString(live_group_members(group));
        if (!live_group_members(group).empty()) ::kill(-group, SIGKILL);
    }
}

}  // namespace
}  // namespace zolt::test

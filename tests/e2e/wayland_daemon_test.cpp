// The daemon under Wayland on the rig's sway: SIGUSR1 opens the overlay and a
// second SIGUSR1 picks; the color reaches wl-paste and history.toml; SIGUSR2
// runs the launcher (a stand-in menu program) whose choice reaches the
// clipboard; the launcher's About entry shows the About card and its Quit ends
// the daemon.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/menu_group.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

class WaylandDaemonE2E : public OverlayRigTest {
  protected:
    std::unique_ptr<ZoltRun> daemon() const {
        auto env = home_->env_list();
        env.push_back("ZOLT_DAMAGE_TRACE=1");
        auto run = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, env);
        // Ready once the color service has loaded its fonts: the signals are blocked by then.
        EXPECT_TRUE(run->wait_for("System fonts loaded")) << run->err();
        return run;
    }
    std::string paste() const {
        for (int i = 0; i < 50; ++i) {
            auto r = rig().run({"wl-paste", "--no-newline"});
            if (r.ok() && !r.out.empty()) return r.out;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
};

// True while something covers the middle of either output.
bool covered(const Rig& rig) {
    for (int n : {1, 2}) {
        const auto g = rig.output_geometry(n);
        auto px = rig.grim_pixel(g.x + g.width / 2, g.y + g.height / 2);
        if (px && *px != rig.output_color(n)) return true;
    }
    return false;
}

bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 100; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(WaylandDaemonE2E, SignalsOpenPickAndRunTheLauncher) {
    const std::string sigblk = (home_->root / "sigblk").string();
    const auto choice = home_->root / "choice";
    // The stand-in menu program chooses the first line holding the text in `choice`
    // and notes which signals it started with blocked.
    home_->write(
        home_->config_file(),
        fmt::format("[system]\nmenu_command = [\"/bin/sh\", \"-c\", \"grep -a -m1 -F -e \\\"$(cat {})\\\"; "
                    "grep SigBlk /proc/self/status > {}\"]\n",
                    choice.string(), sigblk));
    const uint32_t want = rig().output_color(1);
    ASSERT_TRUE(input_->move_abs(600, 400));
    // The capture must not see the pointer, which the rig hides 100 ms after a move.
    std::this_thread::sleep_for(300ms);
    auto run = daemon();
    ASSERT_TRUE(run->signal(SIGUSR1));
    ASSERT_TRUE(run->wait_for("COLD/full")) << run->err();
    ASSERT_TRUE(enter_overlay(*input_, *run, 600, 400)) << run->err();
    // A second SIGUSR1 picks as a left click would.
    size_t mark = run->err().size();
    ASSERT_TRUE(run->signal(SIGUSR1));
    ASSERT_TRUE(run->wait_for("Copied 1 color(s)", 10s, mark)) << run->err();
    ASSERT_TRUE(run->wait_for("History updated", 10s, mark)) << run->err();
    EXPECT_EQ(paste(), html(want));
    EXPECT_NE(read_file(home_->history_file()).find(html(want)), std::string::npos);

    // The launcher: the history color it offers is copied again.
    ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
    home_->write(choice, html(want));
    mark = run->err().size();
    ASSERT_TRUE(run->signal(SIGUSR2));
    ASSERT_TRUE(run->wait_for("Copied 1 color(s)", 10s, mark)) << run->err();
    EXPECT_EQ(paste(), html(want));
    // Children start with nothing blocked, although the loop blocks SIGUSR1 and SIGUSR2.
    EXPECT_EQ(read_file(sigblk), "SigBlk:\t0000000000000000\n");

    // The overlay opens again after the first one was torn down; Escape ends it.
    mark = run->err().size();
    ASSERT_TRUE(run->signal(SIGUSR1));
    ASSERT_TRUE(run->wait_for("COLD/full", 10s, mark)) << run->err();
    ASSERT_TRUE(enter_overlay(*input_, *run, 600, 400, mark)) << run->err();
    ASSERT_TRUE(input_->key("Escape"));
    ASSERT_TRUE(run->wait_for("Selection cancelled.", 10s, mark)) << run->err();

    // The About card from the launcher: it covers the screen until a key closes it.
    ASSERT_TRUE(eventually([&] { return !covered(rig()); }));
    home_->write(choice, "About");
    mark = run->err().size();
    ASSERT_TRUE(run->signal(SIGUSR2));
    ASSERT_TRUE(run->wait_for("About window launched", 10s, mark)) << run->err();
    EXPECT_TRUE(eventually([&] { return covered(rig()); })) << "the About card never showed";
    ASSERT_TRUE(input_->key("a"));
    EXPECT_TRUE(eventually([&] { return !covered(rig()); })) << "a key did not close the About card";

    // Quit from the launcher ends the daemon.
    home_->write(choice, "Quit");
    ASSERT_TRUE(run->signal(SIGUSR2));
    auto done = run->finish(10s);
    EXPECT_EQ(done.code, 0) << done.err;
}

// A call to the tray item, as a tray host would make it.
RunResult tray_call(const Rig& rig, const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"busctl",
                                     "--user",
                                     "call",
                                     "org.kde.StatusNotifierItem.Tintavo",
                                     "/StatusNotifierItem",
                                     "org.kde.StatusNotifierItem",
                                     method};
    argv.insert(argv.end(), args.begin(), args.end());
    return rig.run(argv);
}

TEST_F(WaylandDaemonE2E, TheTrayOpensTheOverlayAndQuitsTheDaemon) {
    ASSERT_TRUE(input_->move_abs(500, 300));
    std::this_thread::sleep_for(300ms);
    auto run = daemon();
    // The item is on the bus once the tray task has claimed its name.
    ASSERT_TRUE(eventually([&] {
        return tray_call(rig(), "SecondaryActivate", {"ii", "0", "0"}).ok();
    })) << run->err();
    auto activated = tray_call(rig(), "Activate", {"ii", "500", "300"});
    ASSERT_TRUE(activated.ok()) << activated.describe();
    ASSERT_TRUE(run->wait_for("COLD/full")) << run->err();
    ASSERT_TRUE(enter_overlay(*input_, *run, 500, 300)) << run->err();
    ASSERT_TRUE(input_->click("left"));
    ASSERT_TRUE(run->wait_for("Copied 1 color(s)")) << run->err();
    EXPECT_EQ(paste(), html(rig().output_color(1)));
    auto quit = tray_call(rig(), "Quit");
    EXPECT_TRUE(quit.ok()) << quit.describe();
    auto done = run->finish(10s);
    EXPECT_EQ(done.code, 0) << done.err;
}

TEST_F(WaylandDaemonE2E, ASecondDaemonTakesOver) {
    auto first = daemon();
    ASSERT_TRUE(eventually([&] {
        return tray_call(rig(), "SecondaryActivate", {"ii", "0", "0"}).ok();
    })) << first->err();
    auto second = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, home_->env_list());
    auto done = first->finish(10s);
    EXPECT_EQ(done.code, 0) << "the first daemon did not leave\n" << done.err;
    ASSERT_TRUE(second->wait_for("System fonts loaded")) << second->err();
    EXPECT_TRUE(second->wait_for("Old instance successfully terminated")) << second->err();
    // The second one serves the pick signal.
    ASSERT_TRUE(input_->move_abs(300, 300));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(second->signal(SIGUSR1));
    EXPECT_TRUE(second->wait_for("Launching overlays on")) << second->err();
}

// SIGTERM (a logout, systemctl stop, kill) and SIGINT (Ctrl-C) end the daemon
// as its Quit does: an open launcher menu goes with it, the wrapper and all it
// started included, and the daemon still ends by the signal.
TEST_F(WaylandDaemonE2E, QuitSignalsCloseAnOpenLauncherMenu) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        const auto pid_file = home_->root / fmt::format("menu-{}", sig);
        home_->write(home_->config_file(), lingering_menu_config(pid_file));
        auto run = daemon();
        ASSERT_TRUE(run->signal(SIGUSR2));
        const pid_t group = wait_for_menu(pid_file, 10s);
        ASSERT_GT(group, 0) << "the menu never started\n" << run->err();
        ASSERT_TRUE(run->signal(sig));
        auto done = run->finish(10s);
        EXPECT_EQ(done.code, 128 + sig) << done.err;
        EXPECT_NE(done.err.find(fmt::format("Received SIG{}. Quitting.", sigabbrev_np(sig))),
                  std::string::npos)
            << done.err;
        EXPECT_TRUE(group_ends(group, 5s)) << testing::PrintToString(live_group_members(group));
        if (!live_group_members(group).empty()) ::kill(-group, SIGKILL);
    }
}

}  // namespace
}  // namespace zolt::test

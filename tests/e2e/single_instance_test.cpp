// Exactly one daemon, on the rig's private session bus: of daemons started at
// the same moment one runs on and the others end with a clear line, whatever
// the burst's size, with or without a tray; the survivor owns the tray's name
// and hands over to a later start; a daemon whose name is taken ends.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "support/rig.hpp"
#include "support/temp_dir.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string LOCK_LOST = "Error: Another zolt daemon is already running (pid ";
const std::string ASKED = "Received polite Quit request from new instance. Shutting down...";

// False once the process has ended (gone, or a zombie not yet reaped).
bool running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SingleInstance : public OverlayRigTest {
  protected:
    using Runs = std::vector<std::unique_ptr<ZoltRun>>;

    Runs burst(int n) const {
        Runs runs;
        for (int i = 0; i < n; ++i)
            runs.push_back(std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, home_->env_list()));
        return runs;
    }
    // The one daemon left once all others have ended (bounded), or nullptr.
    static ZoltRun* survivor(Runs& runs) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            std::vector<ZoltRun*> alive;
            for (auto& r : runs)
                if (running(r->pid())) alive.push_back(r.get());
            if (alive.size() <= 1 || std::chrono::steady_clock::now() >= deadline)
                return alive.size() == 1 ? alive.front() : nullptr;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The pid of the tray name's owner, as the bus daemon knows it.
    std::string tray_owner_pid() const {
        auto owner = rig().run({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                "org.kde.StatusNotifierItem.Tintavo"});
        return owner.ok() ? owner.out : owner.describe();
    }
    // Every daemon but the survivor ended with one of the clear lines.
    static void expect_clear_ends(Runs& runs, const ZoltRun* kept) {
        for (auto& r : runs) {
            if (r.get() == kept) continue;
            auto done = r->finish(10s);
            if (done.err.find(LOCK_LOST) != std::string::npos) {
                EXPECT_EQ(done.code, 1) << done.err;
            } else {
                EXPECT_THAT(done.err, HasSubstr(ASKED));
                EXPECT_EQ(done.code, 0) << done.err;
            }
        }
    }
};

TEST_F(SingleInstance, OfABurstOfStartsExactlyOneRunsOn) {
    for (int n : {2, 5, 10}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(fmt::format("{} at once, round {}", n, round));
            auto runs = burst(n);
            ZoltRun* kept = survivor(runs);
            ASSERT_NE(kept, nullptr) << "not exactly one daemon left";
            ASSERT_TRUE(kept->wait_for("LayoutUpdated signal emitted", 20s)) << kept->err();
            EXPECT_EQ(tray_owner_pid(), fmt::format("u {}\n", kept->pid()));
            expect_clear_ends(runs, kept);
            EXPECT_TRUE(running(kept->pid())) << kept->err();
        }
    }
}

TEST_F(SingleInstance, TheSurvivorHandsOverToALaterStart) {
    auto runs = burst(5);
    ZoltRun* kept = survivor(runs);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->wait_for("LayoutUpdated signal emitted", 20s)) << kept->err();
    ZoltRun later(rig(), {}, home_->env_list());
    auto done = kept->finish(20s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr(ASKED));
    ASSERT_TRUE(later.wait_for("LayoutUpdated signal emitted", 20s)) << later.err();
    EXPECT_THAT(later.err(), HasSubstr("Old instance successfully terminated. Taking over..."));
    EXPECT_EQ(tray_owner_pid(), fmt::format("u {}\n", later.pid()));
}

TEST_F(SingleInstance, DaemonsWithoutATrayToo) {
    home_->write(home_->config_file(), "[system]\ntray_icon = \"none\"\n");
    for (int round = 0; round < 3; ++round) {
        auto runs = burst(5);
        ZoltRun* kept = survivor(runs);
        ASSERT_NE(kept, nullptr) << "not exactly one daemon left";
        expect_clear_ends(runs, kept);
        // A later start cannot ask a daemon without a tray to quit: it ends instead.
        ZoltRun later(rig(), {}, home_->env_list());
        auto done = later.finish(20s);
        EXPECT_EQ(done.code, 1) << done.err;
        EXPECT_THAT(done.err, HasSubstr(fmt::format("{}{}).\n", LOCK_LOST, kept->pid())));
        EXPECT_TRUE(running(kept->pid())) << kept->err();
    }
}

TEST_F(SingleInstance, ADaemonWhoseNameIsTakenEnds) {
    ZoltRun run(rig(), {}, home_->env_list());
    ASSERT_TRUE(run.wait_for("LayoutUpdated signal emitted", 20s)) << run.err();
    // Another program takes the name over, as the daemon's own flags allow.
    auto taken =
        rig().run({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus", "RequestName", "su", "org.kde.StatusNotifierItem.Tintavo", "2"});
    ASSERT_TRUE(taken.ok()) << taken.describe();
    EXPECT_EQ(taken.out, "u 1\n");
    auto done = run.finish(20s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr("Another instance took over the tray's bus name "
                                    "org.kde.StatusNotifierItem.Tintavo. Shutting down...\n"));
}

}  // namespace
}  // namespace zolt::test

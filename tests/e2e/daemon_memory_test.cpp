// The real daemon on the rig's sway over many picks (SIGUSR1 opens the
// overlay, the virtual pointer enters and clicks): once the overlays are torn
// down it holds no more memory and no more descriptors than after the first
// pick. The figures themselves are bench/daemon_memory.py's.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

struct Usage {
    long rss_kb = -1;
    long fds = -1;
};

Usage usage(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
    std::error_code ec;
    u.fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++u.fds;
    return u;
}

class DaemonMemoryE2E : public OverlayRigTest {
  protected:
    // One pick, done once the color is in the history (the overlay is torn
    // down in the same heartbeat).
    bool pick(ZoltRun& run, int i) {
        const size_t mark = run.err().size();
        if (!run.signal(SIGUSR1)) return false;
        if (!run.wait_for("Overlay state initialized", 10s, mark)) return false;
        if (!enter_overlay(*input_, run, 600 + i % 40, 400, mark)) return false;
        if (!input_->click("left")) return false;
        return run.wait_for("History updated", 10s, mark);
    }
};

TEST_F(DaemonMemoryE2E, ManyPicksLeaveNeitherMemoryNorDescriptorsBehind) {
    ZoltRun run(rig(), {}, home_->env_list());
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    // One pick warms up what stays for the daemon's life (fonts' glyphs of
    // the idle set, the clipboard's connection).
    ASSERT_TRUE(pick(run, 0)) << "warm-up pick\n" << run.err();
    // The lowest figure over a moment: the last teardown is done by then.
    Usage warm = usage(run.pid());
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(50ms);
        const Usage u = usage(run.pid());
        if (u.rss_kb < warm.rss_kb) warm = u;
    }
    ASSERT_GT(warm.rss_kb, 0);
    for (int i = 1; i < 31; ++i) ASSERT_TRUE(pick(run, i)) << "pick " << i << "\n" << run.err();
    // Bounded wait for the last teardown: the figures come back to the warm ones.
    constexpr long SLACK_KB = 2048;
    Usage after = usage(run.pid());
    for (int i = 0; i < 60 && (after.rss_kb > warm.rss_kb + SLACK_KB || after.fds != warm.fds); ++i) {
        std::this_thread::sleep_for(50ms);
        after = usage(run.pid());
    }
    EXPECT_LE(after.rss_kb, warm.rss_kb + SLACK_KB)
        << "RSS after 1 pick " << warm.rss_kb << " kB, after 31 " << after.rss_kb << " kB";
    EXPECT_EQ(after.fds, warm.fds);
    run.signal(SIGTERM);
    (void)run.finish();
}

}  // namespace
}  // namespace zolt::test

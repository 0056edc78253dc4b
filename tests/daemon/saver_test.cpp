// Saves off the loop's thread against a private home, with the history lock held
// by this test as another writer would hold it: the caller never waits for the
// lock, saves asked for meanwhile are merged without replaying colors twice, and
// a quit gives a waiting save only a short chance.

#include "daemon/saver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "daemon/daemon_test_support.hpp"
#include "support/history_lock.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon {
namespace {

using namespace std::chrono_literals;
using core::config::Config;
using Clock = std::chrono::steady_clock;

class SaverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::spill(home.history_file(), test::history_text({"#000001", "#000002"}));
        live = Config::load_impl(true);
        ASSERT_EQ(live.history.colors, (std::vector<std::string>{"#000001", "#000002"}));
    }
    // Waits until `done` has been called `n` times in all, or 10 s.
    bool wait_done(int n) {
        const auto until = Clock::now() + 10s;
        while (done.load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return done.load() >= n;
    }
    std::vector<std::string> on_disk() const {
        return Config::load_history_colors(home.history_file(), {"(no file)"});
    }

    test::DaemonHome home;
    test::StderrCapture quiet;
    Config live;
    std::atomic<int> done{0};
};

// The lock is held by a running process (this one): a save waits up to a minute
// for it. The caller goes on at once; the colors stay pushed until the save has
// written them.
TEST_F(SaverTest, ASaveWaitingForTheLockHoldsNoCallerAndWritesOnceTheLockIsFree) {
    auto held = test::hold_history_lock(home.history_file(), ::getpid());
    Saver saver;
    saver.start([this] { ++done; });
    live.push_history("#AA0001");
    const auto asked = Clock::now();
    saver.save(saver::What::History, live, "History updated");
    EXPECT_LT(Clock::now() - asked, 1s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(done.load(), 0);
    EXPECT_FALSE(saver.apply(live));
    EXPECT_EQ(live.history.pushed, (std::vector<std::string>{"#AA0001"}));

    held.reset();
    ASSERT_TRUE(wait_done(1));
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"#AA0001", "#000001", "#000002"}));
    EXPECT_TRUE(saver.apply(live));
    EXPECT_TRUE(live.history.pushed.empty());
    EXPECT_EQ(live.history.colors, on_disk());
    EXPECT_NE(quiet.stop().find("History updated"), std::string::npos);
}

// Two picks while the lock is held: the second save is merged into one still to
// come, and what the first wrote is not replayed over what another writer saved
// between the two writes.
TEST_F(SaverTest, SavesAskedForMeanwhileAreMergedAndNothingIsReplayedTwice) {
    auto held = test::hold_history_lock(home.history_file(), ::getpid());
    std::mutex m;
    std::vector<std::string> written_first;
    Saver saver;
    saver.start([&] {
        // Another writer saves between the saver's writes (the saver's thread
        // takes no lock while it reports).
        if (++done == 1) {
            std::lock_guard lock(m);
            written_first = on_disk();
            test::spill(home.history_file(),
                        test::history_text({"#0000FF", "#AA0001", "#000001", "#000002"}));
        }
    });
    live.push_history("#AA0001");
    saver.save(saver::What::History, live, "History updated");
    std::this_thread::sleep_for(100ms);  // the first save is waiting for the lock now
    live.push_history("#AA0002");
    saver.save(saver::What::History, live, "History updated");
    live.push_history("#AA0003");
    saver.save(saver::What::History, live, "History updated");

    held.reset();
    ASSERT_TRUE(wait_done(2));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(written_first, (std::vector<std::string>{"#AA0001", "#000001", "#000002"}));
    }
    EXPECT_EQ(on_disk(),
              (std::vector<std::string>{"#AA0003", "#AA0002", "#0000FF", "#AA0001", "#000001", "#000002"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.load(), 2) << "the two later saves were one";
    EXPECT_TRUE(saver.apply(live));
    EXPECT_TRUE(live.history.pushed.empty());
    EXPECT_EQ(live.history.colors, on_disk());
}

// A color pushed after the save was asked for is not taken as saved.
TEST_F(SaverTest, AColorPushedWhileASaveRunsStaysForTheNextSave) {
    auto held = test::hold_history_lock(home.history_file(), ::getpid());
    Saver saver;
    saver.start([this] { ++done; });
    live.push_history("#AA0001");
    saver.save(saver::What::History, live, "History updated");
    live.push_history("#AA0002");  // not saved by anything yet
    held.reset();
    ASSERT_TRUE(wait_done(1));
    EXPECT_TRUE(saver.apply(live));
    EXPECT_EQ(live.history.pushed, (std::vector<std::string>{"#AA0002"}));
    EXPECT_EQ(live.history.colors, (std::vector<std::string>{"#AA0002", "#AA0001", "#000001", "#000002"}));
}

// A quit while a save waits behind a running holder: the save gets a short
// chance, then gives up at once and writes nothing; the colors stay pushed, for
// the caller to name.
TEST_F(SaverTest, FinishGivesAWaitingSaveABoundedChanceThenStopsIt) {
    auto held = test::hold_history_lock(home.history_file(), ::getpid());
    Saver saver;
    saver.start([this] { ++done; });
    live.push_history("#AA0001");
    saver.save(saver::What::Everything, live, "Configuration and history updated");
    live.push_history("#AA0002");
    saver.save(saver::What::History, live, "History updated");
    const auto asked = Clock::now();
    saver.finish(300ms, live);
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(live.history.pushed, (std::vector<std::string>{"#AA0001", "#AA0002"}));
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"#000001", "#000002"}));
    const std::string log = quiet.stop();
    EXPECT_NE(log.find("when zolt quit, after"), std::string::npos) << log;
    EXPECT_EQ(log.find("kept for the next save"), std::string::npos) << log;
    EXPECT_EQ(log.find("updated"), std::string::npos) << log;

    // Saves asked for after the finish run at once, on the caller's thread.
    held.reset();
    saver.save(saver::What::History, live, "History updated");
    EXPECT_TRUE(live.history.pushed.empty());
    EXPECT_EQ(on_disk(), (std::vector<std::string>{"#AA0002", "#AA0001", "#000001", "#000002"}));
}

// A save whose lock is held by a stopped process gives up after its own bound
// and keeps the colors; the log names them.
TEST_F(SaverTest, AFailedSaveKeepsItsColorsAndSaysSo) {
    auto stopped = test::stopped_process();
    ASSERT_TRUE(stopped);
    auto held = test::hold_history_lock(home.history_file(), stopped->pid());
    Saver saver;
    saver.start([this] { ++done; });
    live.push_history("#AA0001");
    live.push_history("#AA0002");
    saver.save(saver::What::History, live, "History updated");
    const auto until = Clock::now() + 20s;
    while (done.load() < 1 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(done.load(), 1);
    EXPECT_FALSE(saver.apply(live));
    EXPECT_EQ(live.history.pushed, (std::vector<std::string>{"#AA0001", "#AA0002"}));
    const std::string log = quiet.stop();
    EXPECT_NE(log.find("2 color(s) kept for the next save: #AA0001, #AA0002"), std::string::npos) << log;
}

}  // namespace
}  // namespace zolt::daemon

// `zolt --pick` and the daemon on a real gnome-shell (no layer shell: the overlay is a
// fullscreen window; no wlr data-control: the clipboard goes through wl-copy), driven by
// mutter's remote-desktop input over the known four-color picture.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/background.hpp"
#include "support/gnome.hpp"
#include "support/temp_dir.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class GnomePick : public GnomeTest {
  protected:
    void SetUp() override {
        GnomeTest::SetUp();
        if (HasFatalFailure()) return;
        // Before any client: the seat's keyboard exists only while the session runs.
        input_ = mutter_input(desk());
    }
    void TearDown() override {
        input_.reset();
        GnomeTest::TearDown();
    }

    // The center of quadrant q.
    std::pair<int, int> center(int q) const {
        return {q % 2 == 0 ? width() / 4 : width() * 3 / 4, q < 2 ? height() / 4 : height() * 3 / 4};
    }

    // A pick with the pointer in quadrant q once the overlay is painted and entered.
    std::unique_ptr<ZoltRun> start(int q, std::vector<std::string> args = {}) {
        const auto [x, y] = center(q);
        EXPECT_TRUE(input_->move_abs(x, y));
        args.insert(args.begin(), {"--pick", "-v"});
        auto run = std::make_unique<ZoltRun>(desk(), args, env({"ZOLT_DAMAGE_TRACE=1"}));
        EXPECT_TRUE(run->wait_for("COLD/full", 30s)) << "the overlay never painted: " << run->err();
        EXPECT_TRUE(enter_overlay(*input_, *run, x, y)) << "the pointer never entered: " << run->err();
        return run;
    }

    std::string paste() const {
        for (int i = 0; i < 100; ++i) {
            auto r = desk().run({"wl-paste", "--no-newline"});
            if (r.ok() && !r.out.empty()) return r.out;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    std::unique_ptr<VInput> input_;
};

TEST_F(GnomePick, ClickPicksTheColorUnderThePointer) {
    for (int q : {1, 2}) {
        auto run = start(q);
        ASSERT_TRUE(input_->click("left"));
        auto done = run->finish(20s);
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(done.out, html(quadrant(q)) + "\n") << done.err;
    }
}

TEST_F(GnomePick, EscapeAndRightClickCancelWith130) {
    for (const char* how : {"key Escape", "click right"}) {
        auto run = start(0);
        ASSERT_TRUE(input_->command(how));
        auto done = run->finish(20s);
        EXPECT_EQ(done.code, 130) << how << "\n" << done.err;
        EXPECT_EQ(done.out, "") << how;
    }
}

TEST_F(GnomePick, DeckAndClipboardRelayCarryEveryPickedColor) {
    auto run = start(0, {"-c"});
    ASSERT_TRUE(input_->click("middle"));  // stash, the overlay stays
    const auto [x, y] = center(3);
    ASSERT_TRUE(input_->move_abs(x, y));
    ASSERT_TRUE(input_->click("left"));
    auto done = run->finish(20s);
    EXPECT_EQ(done.code, 0) << done.err;
    const std::string want = html(quadrant(0)) + "\n" + html(quadrant(3));
    EXPECT_EQ(done.out, want + "\n") << done.err;
    EXPECT_EQ(paste(), want);
}

// A pick that cannot capture says why, once.
TEST_F(GnomePick, AFailedCaptureIsReportedOnceWithItsReason) {
    ASSERT_TRUE(set_screenshot_permission(ScreenshotPermission::No));
    ZoltRun run(desk(), {"--pick"}, env());
    auto done = run.finish(30s);
    EXPECT_EQ(done.code, 1) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(count(done.err, "Failed to capture screen"), 1u) << done.err;
    EXPECT_THAT(done.err, HasSubstr("Portal request didn't succeed: Denied")) << done.err;
}

// The daemon's pick on SIGUSR1 reaches the clipboard (wl-copy: no data-control here) and
// the history, and its tray item registers with the watcher on the bus.
TEST_F(GnomePick, DaemonPicksIntoClipboardAndHistoryAndShowsItsTray) {
    Background watcher({"/usr/bin/python3", Rig::source_path("tests/tools/fake_watcher.py")},
                       desk().environment(env()));
    ASSERT_TRUE(watcher.wait_out("ready")) << watcher.err();
    ZoltRun run(desk(), {}, env({"ZOLT_DAMAGE_TRACE=1"}));
    ASSERT_TRUE(run.wait_for("System fonts loaded", 30s)) << run.err();
    EXPECT_TRUE(watcher.wait_out("registered org.kde.StatusNotifierItem")) << watcher.out() << run.err();

    const auto [x, y] = center(2);
    ASSERT_TRUE(input_->move_abs(x, y));
    size_t mark = run.err().size();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("COLD/full", 30s, mark)) << run.err();
    ASSERT_TRUE(enter_overlay(*input_, run, x, y, mark)) << run.err();
    ASSERT_TRUE(input_->click("left"));
    ASSERT_TRUE(run.wait_for("Copied 1 color(s)", 15s, mark)) << run.err();
    ASSERT_TRUE(run.wait_for("History updated", 15s, mark)) << run.err();
    EXPECT_EQ(paste(), html(quadrant(2)));
    EXPECT_NE(read_file(home_->history_file()).find(html(quadrant(2))), std::string::npos);
    EXPECT_THAT(run.err(), ::testing::Not(HasSubstr("Clipboard not available")));
}

}  // namespace
}  // namespace zolt::test

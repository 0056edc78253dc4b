// The end of a daemon pick against a real clipboard peer: wl-paste on the
// rig's sway reads what the color service copied, from the service itself and
// from a running daemon whose pick ends at its click.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/color_service.hpp"
#include "daemon/daemon_test_support.hpp"
#include "support/rig.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::daemon {
namespace {

class DaemonPickClipboard : public test::RigTest {
  protected:
    void SetUp() override {
        test::RigTest::SetUp();
        if (HasFatalFailure()) return;
        wayland.set(rig().get("WAYLAND_DISPLAY"));
        runtime.set(rig().get("XDG_RUNTIME_DIR"));
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
    }
    std::string paste() const {
        auto r = rig().run({"wl-paste", "--no-newline"});
        EXPECT_TRUE(r.ok()) << r.describe();
        return r.out;
    }
    test::DaemonHome home;
    test::ScopedEnv wayland{"WAYLAND_DISPLAY"};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR"};
};

TEST_F(DaemonPickClipboard, ADeckIsJoinedWithTheSeparatorOnTheClipboard) {
    auto service = [] {
        test::StderrCapture quiet;
        return ColorService::create();
    }();
    ASSERT_TRUE(service.clipboard) << "the service opens its clipboard when it is built";
    std::string log;
    {
        test::StderrCapture cap;
        service.finalize_overlay(service.config, {{255, 0, 0, 255}, {0, 128, 255, 255}, {1, 2, 3, 255}},
                                 {{0, 0}, {10, 10}, {-4, 20}});
        log = cap.stop();
    }
    EXPECT_EQ(paste(), "#FF0000\n#0080FF\n#010203");
    EXPECT_NE(log.find("Copied 3 color(s)"), std::string::npos) << log;
    EXPECT_EQ(test::slurp(home.history_file())
                  .find("colors = [\n    \"#010203\",\n    \"#0080FF\",\n    \"#FF0000\",\n"),
              0u);

    // Another separator and format; a service whose clipboard went away opens a new one.
    service.config.templates.deck_separator = " ; {nl}{nl}";
    service.config.templates.selected = "hex";
    service.clipboard.reset();
    {
        test::StderrCapture cap;
        service.copy_color({{0xAB, 0xCD, 0xEF, 255}, {0, 0, 0, 255}}, {});
        log = cap.stop();
    }
    EXPECT_EQ(paste(), "0xABCDEF ; \n\n0x000000");
    EXPECT_TRUE(service.clipboard);
    EXPECT_NE(log.find("Copied 2 color(s)"), std::string::npos) << log;
}

}  // namespace
}  // namespace zolt::daemon

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

// A running daemon opened by SIGUSR1: a second click, or Escape, queued behind
// the picking click changes nothing; the one color is copied.
class DaemonPickE2E : public OverlayRigTest {};

TEST_F(DaemonPickE2E, OneClickCopiesOneColorWhateverFollows) {
    const std::string want = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    ASSERT_TRUE(input_->move_abs(650, 420));
    // The capture must not see the pointer, which the rig hides 100 ms after a move.
    std::this_thread::sleep_for(300ms);
    auto env = home_->env_list();
    env.push_back("ZOLT_DAMAGE_TRACE=1");  // "COLD/full": the overlay has painted
    auto run = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{}, env);
    ASSERT_TRUE(run->wait_for("System fonts loaded")) << run->err();
    for (const char* effect : {"converge", "none"}) {
        for (const char* burst : {"click left; click left", "click left; key Escape"}) {
            home_->write(home_->config_file(), fmt::format("[physics]\nblink_effect = \"{}\"\n", effect));
            ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
            // The last burst left the pointer, still drawn, on the point the next capture
            // samples: park it far away on the same output before the capture.
            ASSERT_TRUE(input_->move_abs(60, 60));
            std::this_thread::sleep_for(300ms);
            const size_t mark = run->err().size();
            ASSERT_TRUE(run->signal(SIGUSR1));
            ASSERT_TRUE(run->wait_for("COLD/full", 10s, mark)) << run->err();
            ASSERT_TRUE(enter_overlay(*input_, *run, 650, 420, mark)) << run->err();
            ASSERT_TRUE(input_->command(burst));
            ASSERT_TRUE(run->wait_for("History updated", 10s, mark)) << run->err();
            const std::string log = run->err().substr(mark);
            EXPECT_NE(log.find("Copied 1 color(s)"), std::string::npos) << effect << ", " << burst << "\n"
                                                                        << log;
            EXPECT_EQ(log.find("Selection cancelled."), std::string::npos) << effect << ", " << burst;
            auto pasted = rig().run({"wl-paste", "--no-newline"});
            EXPECT_EQ(pasted.out, want) << effect << ", " << burst;
        }
    }
}

// A digit key queued behind the click or key that ends the pick, sent in the same write
// so that the compositor delivers them together, belongs to no pick: the format stays
// the selected one, nothing but the history is saved, and config.toml keeps its bytes.
TEST_F(DaemonPickE2E, ADigitKeyQueuedBehindTheFinishingClickChangesNothing) {
    const std::string want = fmt::format("#{:06X}", rig().output_color(1) & 0xFFFFFF);
    // No pick animation: the click ends the pick at once.
    const std::string config = "# mine\n[physics]\nblink_effect = \"none\"  # at once\n";
    home_->write(home_->config_file(), config);
    ASSERT_TRUE(input_->move_abs(60, 60));
    std::this_thread::sleep_for(300ms);
    auto env = home_->env_list();
    env.push_back("ZOLT_DAMAGE_TRACE=1");  // "COLD/full": the overlay has painted
    ZoltRun run(rig(), {}, env);
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    // "3" selects rgb, "2" hex: the third of the built-in keys, the second.
    for (const char* burst : {"click left; key 3", "key Return; key 2", "click left; key 3; key 2"}) {
        SCOPED_TRACE(burst);
        ASSERT_TRUE(rig().run({"wl-copy", "--clear"}).ok());
        ASSERT_TRUE(input_->move_abs(60, 60));
        std::this_thread::sleep_for(300ms);
        const size_t mark = run.err().size();
        ASSERT_TRUE(run.signal(SIGUSR1));
        ASSERT_TRUE(run.wait_for("COLD/full", 10s, mark)) << run.err();
        ASSERT_TRUE(enter_overlay(*input_, run, 650, 420, mark)) << run.err();
        ASSERT_TRUE(input_->command(burst));
        // The end of the pick: "History updated", or "Configuration and history updated"
        // after a setting changed.
        ASSERT_TRUE(run.wait_for("istory updated", 10s, mark)) << run.err();
        const std::string log = run.err().substr(mark);
        EXPECT_EQ(log.find("Configuration and history updated"), std::string::npos) << log;
        EXPECT_NE(log.find("Copied 1 color(s)"), std::string::npos) << log;
        auto pasted = rig().run({"wl-paste", "--no-newline"});
        EXPECT_EQ(pasted.out, want) << "copied in the selected format";
        EXPECT_EQ(read_file(home_->config_file()), config);
    }
}

}  // namespace
}  // namespace zolt::test

// A configured format (templates.selected) that names no format: the real
// zolt on the rig warns once and then uses the fallback the warning names, in
// a one-shot pick, the probes and the daemon, without rewriting the user's file.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Drives zolt through its three ways of reporting a color and expects the same "#RRGGBB" string
// from each. The fixture writes the config and parks the pointer before a test starts the program,
// so the bad format is there from the first load. Each test then compares stdout or the clipboard
// with the rig's known output color and ends by checking that the config kept its bytes.
std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

// The two comments in the text make a rewrite visible: a save that dropped or moved them would
// fail the byte comparison.
const std::string CONFIG = "# my colors\n[templates]\nselected = \"nope\"  # a typo\n";
const std::string WARNING = "templates.selected = \"nope\" is not in [templates.copy]; using \"html\"";

class FormatFallbackE2E : public OverlayRigTest {
  protected:
    void SetUp() override {
        OverlayRigTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the lines below would run on a half-built rig.
        if (HasFatalFailure()) return;
        home_->write(home_->config_file(), CONFIG);
        ASSERT_TRUE(input_->move_abs(600, 400));
        // The capture must not see the pointer, which the rig hides 100 ms after a move.
        std::this_thread::sleep_for(300ms);
    }
    std::vector<std::string> env() const {
        auto e = home_->env_list();
        // Makes the log print "COLD/full" once the overlay has painted, which the overlay tests
        // wait for before moving the pointer in.
        e.push_back("ZOLT_DAMAGE_TRACE=1");
        return e;
    }
};

TEST_F(FormatFallbackE2E, PickPrintsTheColorInTheFallbackFormat) {
    ZoltRun run(rig(), {"--pick", "-v", "--write-history"}, env());
    ASSERT_TRUE(run.wait_for("COLD/full")) << run.err();
    ASSERT_TRUE(enter_overlay(*input_, run, 600, 400)) << run.err();
    ASSERT_TRUE(input_->click("left"));
    auto done = run.finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, html(rig().output_color(1)) + "\n");
    EXPECT_EQ(Background::count(done.err, WARNING), 1u) << done.err;
    EXPECT_EQ(read_file(home_->config_file()), CONFIG);
    EXPECT_NE(read_file(home_->history_file()).find(html(rig().output_color(1))), std::string::npos);
}

TEST_F(FormatFallbackE2E, ProbesPrintHtml) {
    RunOptions o;
    o.extra_env = home_->env_list();
    auto pixel = rig().run({zolt_binary(), "--pixel", "10,10", "--write-history"}, o);
    EXPECT_EQ(pixel.exit_code, 0) << pixel.describe();
    EXPECT_EQ(pixel.out, html(rig().output_color(1)) + "\n");
    // Reads back the entry the --pixel run stored through --write-history, so the order of the two
    // runs matters.
    auto history = rig().run({zolt_binary(), "--history", "-n", "1"}, o);
    EXPECT_EQ(history.exit_code, 0) << history.describe();
    EXPECT_EQ(history.out, html(rig().output_color(1)) + "\n");
    EXPECT_EQ(read_file(home_->config_file()), CONFIG);
}

TEST_F(FormatFallbackE2E, TheDaemonCopiesInTheFallbackFormat) {
    ZoltRun run(rig(), {}, env());
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    EXPECT_EQ(Background::count(run.err(), WARNING), 1u) << run.err();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("COLD/full")) << run.err();
    ASSERT_TRUE(enter_overlay(*input_, run, 600, 400)) << run.err();
    ASSERT_TRUE(input_->click("left"));
    // The capital H matters: a save that also changed settings logs "Configuration and history
    // updated", which this wait would not match.
    ASSERT_TRUE(run.wait_for("History updated")) << run.err();
    std::string pasted;
    // Up to 50 tries, 50 ms apart after a failed paste, so about 2.5 s of sleep at most; if none
    // succeeds, the empty string fails the comparison below.
    for (int i = 0; i < 50 && pasted.empty(); ++i) {
        auto r = rig().run({"wl-paste", "--no-newline"});
        if (r.ok())
            pasted = r.out;
        else
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(pasted, html(rig().output_color(1)));
    EXPECT_EQ(read_file(home_->config_file()), CONFIG);
}

}  // namespace
}  // namespace zolt::test

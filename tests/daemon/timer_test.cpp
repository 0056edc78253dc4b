// The timing logger's lines: widths, wide numbers, negative spans, and the
// step mark that moves also when the line is not printed.

#include "daemon/timer.hpp"

#include <gtest/gtest.h>

#include "core/terminal.hpp"
#include "support/stderr_capture.hpp"

namespace zolt::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = Perf::Clock;

TEST(PerfLine, LinesPadTotalToFourAndStepToThreeAndNeverCutANumber) {
    const auto t0 = Clock::time_point{} + 1000h;
    Perf perf(t0);
    struct Case {
        std::chrono::microseconds at;  // since the start
        const char* text;
    };
    // Each line is logged, so the step runs from the previous case.
    const Case cases[] = {
        {12ms + 999us, "  12ms (+ 12ms) | a"},     // first line: the same number twice, truncated
        {12ms + 999us, "  12ms (+  0ms) | a"},     // nothing passed
        {1246ms + 999us, "1246ms (+1234ms) | a"},  // a wide step is written whole
        {10'001'000us, "10001ms (+8754ms) | a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(perf.line("a", t0 + c.at), c.text);
        perf.log("a", t0 + c.at);
    }
}

TEST(PerfLine, ASpanBeforeTheStartCountsAsNoTime) {
    const auto t0 = Clock::time_point{} + 1000h;
    Perf perf(t0);
    EXPECT_EQ(perf.line("x", t0 - 5ms), "   0ms (+  0ms) | x");
}

TEST(PerfLine, QuietLinesStillMoveTheStepMark) {
    const auto t0 = Clock::time_point{} + 1000h;
    Perf perf(t0);
    core::terminal::VERBOSITY = 1;
    std::string quiet;
    {
        test::StderrCapture cap;
        perf.log("hidden", t0 + 300ms);
        quiet = cap.stop();
    }
    core::terminal::VERBOSITY = 2;
    EXPECT_EQ(quiet, "");
    test::StderrCapture cap;
    perf.log("shown", t0 + 350ms);
    const std::string shown = cap.stop();
    EXPECT_NE(shown.find("Perf]"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" 350ms (+ 50ms) | shown\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace zolt::daemon

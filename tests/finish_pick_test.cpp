// The end of a one-shot pick in a process of its own (tests/tools/finish_pick_driver):
// exit codes, exact output, coordinate forms and the relays.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

// Each test runs the pick driver in a temporary home and compares its exit status, standard output
// and standard error with the expected text. What follows `--` describes the pick: `c:` gives a
// color, `p:` a position and `t:` a position with a monitor index in front. State passes through
// the files of the home, so a test writes the config or history first, runs the driver, then reads
// the config back or lists the history with zolt itself. Runs that must not see each other's files
// get a home of their own.
ProcessResult finish(const TempHome& home, std::vector<std::string> args,
                     std::map<std::string, std::string> extra = {}) {
    // The program's path goes in front, so callers pass only options and pick items.
    args.insert(args.begin(), std::string(ZOLT_BINARY_DIR) + "/tools/finish_pick_driver");
    ProcessOptions o;
    o.env = home.env(std::move(extra));
    return run_process(args, o);
}

// The expected swatch is two full blocks in a 24-bit foreground color, then a reset: sw(255, 128,
// 0) is ESC[38;2;255;128;0m, the blocks and ESC[0m.
std::string sw(int r, int g, int b) {
    return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) +
           "m\u2588\u2588\x1b[0m";
}

// Items pair up by their order within each prefix: c:FF8000 belongs to p:1921,10 and t:1:2,15,
// c:102030 to p:5,-3 and t:0:5,-3. The negative Y shows that coordinates keep their sign.
const std::vector<std::string> TWO_PICKS = {"c:FF8000", "c:102030", "p:1921,10",
                                            "p:5,-3",   "t:1:2,15", "t:0:5,-3"};

TEST(FinishPick, ExitCodesAndExactOutput) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    // Standard error is compared whole, so the order of the names counts as well.
    const std::string available =
        "Available: html, hex, rgb, float, hsl, hsv, cmyk, oklch, oklab, delphi, vb, long\n";
    // The `--` is added even without items, which is how the cancelled pick (exit 130) is
    // expressed.
    auto with = [](std::vector<std::string> opts, const std::vector<std::string>& items) {
        opts.push_back("--");
        opts.insert(opts.end(), items.begin(), items.end());
        return opts;
    };
    // Values go to standard output and the swatch lines of `-s` to standard error, so
    // `--no-stdout` empties only the former. The swatch lines carry a position whenever one was
    // given, even without `--with-coords`, and `--physical` chooses the `t:` form for both
    // outputs.
    const std::vector<Case> cases = {
        {with({}, {}), 130, "", "pick cancelled\n"},
        {with({"-c", "-s", "--write-history"}, {}), 130, "", "pick cancelled\n"},
        {with({}, TWO_PICKS), 0, "#FF8000\n#102030\n", ""},
        {with({"-f", "hex"}, TWO_PICKS), 0, "0xFF8000\n0x102030\n", ""},
        {with({"-f", "nope"}, TWO_PICKS), 2, "", "error: unknown format 'nope'. " + available},
        {with({"--with-coords"}, TWO_PICKS), 0, "1921,10\t#FF8000\n5,-3\t#102030\n", ""},
        {with({"--with-coords", "--physical"}, TWO_PICKS), 0, "1:2,15\t#FF8000\n0:5,-3\t#102030\n", ""},
        // Shorter position lists: the picks without one print the value alone.
        {with({"--with-coords"}, {"c:FF8000", "c:102030", "p:7,8"}), 0, "7,8\t#FF8000\n#102030\n", ""},
        {with({"-s", "--no-stdout"}, TWO_PICKS), 0, "",
         sw(255, 128, 0) + " \x1b[1m#FF8000\x1b[22m (1921,10)\n" + sw(16, 32, 48) +
             " \x1b[1m#102030\x1b[22m (5,-3)\n"},
        {with({"-s", "--physical", "-f", "rgb"}, {"c:FF8000", "t:1:2,15"}), 0, "255, 128, 0\n",
         sw(255, 128, 0) + " \x1b[1m#FF8000\x1b[22m (1:2,15)\n"},
        {with({"-s"}, {"c:FF8000"}), 0, "#FF8000\n", sw(255, 128, 0) + " \x1b[1m#FF8000\x1b[22m\n"},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto r = finish(home, c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // Names the failing row by its arguments, as all rows share the same checks.
        SCOPED_TRACE(joined);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(FinishPick, AnUndefinedSelectedFormatFallsBackAndTheFileKeepsIt) {
    struct Case {
        std::string config;
        std::string out;
    };
    // In the second case "gone" is undefined and so is the first key "nope", which leaves "hex"
    // and gives 0xFF8000. With no key list the result is the html form.
    const std::vector<Case> cases = {
        {"[templates]\nselected = \"gone\"\n", "#FF8000\n"},
        // The same fallback as the daemon's copy: the first listed format that exists.
        {"# mine\n[templates]\nselected = \"gone\"\nkeys = [\"nope\", \"hex\", \"html\"]\n", "0xFF8000\n"},
        // A selected format that exists is used without -f.
        {"[templates]\nselected = \"hex\"\n", "0xFF8000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        TempHome home;
        home.write(home.config_file(), c.config);
        // There is no `-f` here, so the config decides the format. The history relay is on to make
        // the run save something, which gives the config file a chance to be touched.
        auto r = finish(home, {"--write-history", "--", "c:FF8000"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The text must match to the byte, with its comment and the undefined selection still in
        // it.
        EXPECT_EQ(read_file(home.config_file()), c.config);
    }
}

TEST(FinishPick, FloatPrecisionFromTheCommandLine) {
    TempHome home;
    auto r = finish(home, {"-f", "float", "-p", "3", "--", "c:FF8000"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // FF is 255/255 = 1.000, 80 is 128/255 = 0.50196, rounded to 0.502, and 00 is 0.000.
    EXPECT_NE(r.out.find("1.000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0.502"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0.000"), std::string::npos) << r.out;
    // Four decimals would print 0.5020, which the search for 0.502 above would also accept.
    EXPECT_EQ(r.out.find("0.5020"), std::string::npos) << r.out;
}

TEST(FinishPick, HistoryRelayMovesTheColorToTheFrontAndSavesHistoryOnly) {
    TempHome home;
    const std::string cfg = "# my own comment\n[history]\nsize = 3\n";
    home.write(home.config_file(), cfg);
    // The stored list is newest first. #FF8000 moves to the front instead of being added twice,
    // #ABCDEF goes before it, and the cut to 3 drops #222222.
    home.write(home.history_file(), "colors = [\"#111111\", \"#FF8000\", \"#222222\"]\n");
    auto r = finish(home, {"--write-history", "--", "c:FF8000", "c:ABCDEF"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "#FF8000\n#ABCDEF\n");
    EXPECT_EQ(read_file(home.config_file()), cfg);
    // Newest first, cut to history.size.
    auto h = run_zolt({"--history", "-n", "0"}, home.env());
    // The listing runs the other way round from the file, with the newest color last.
    EXPECT_EQ(h.out, "#111111\n#FF8000\n#ABCDEF\n");

    // Without the relay nothing is written.
    TempHome untouched;
    auto r2 = finish(untouched, {"--", "c:FF8000"});
    EXPECT_EQ(r2.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(untouched.history_file()));
}

TEST(FinishPick, ClipboardFailureExitsOneAfterPrinting) {
    TempHome home;
    auto r = finish(home, {"-c", "--write-history", "--", "c:FF8000", "c:102030"});
    // A failed relay changes the exit status but not the printed colors, and it is worded as a
    // warning.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "#FF8000\n#102030\n");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("warning: clipboard relay failed: ", 0), 0u) << r.err;
    // A single newline means the warning is the only line, with no history error after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The history save still happens.
    auto h = run_zolt({"--history", "-n", "2"}, home.env());
    EXPECT_EQ(h.out, "#FF8000\n#102030\n");
}

TEST(FinishPick, FailedHistorySaveExitsOne) {
    TempHome home;
    // A file where the history folder should be: the save cannot happen.
    std::filesystem::remove_all(home.root / "state");
    // A regular file now has the folder's name, so the folder for the history cannot be created.
    home.write(home.root / "state", "not a folder");
    auto r = finish(home, {"--write-history", "--", "c:FF8000"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "#FF8000\n");
    // The leading newline requires the error to follow an earlier line of standard error.
    EXPECT_NE(r.err.find("\nerror: cannot save history: Error creating history directory"), std::string::npos)
        << r.err;
}

TEST(FinishPick, ConcurrentHistoryWritersKeepEveryColor) {
    TempHome home;
    ProcessOptions o;
    o.env = home.env();
    const std::string driver = std::string(ZOLT_BINARY_DIR) + "/tools/finish_pick_driver";
    std::vector<std::string> expected;
    std::string script;
    for (int round = 0; round < 4; ++round) {
        for (int w = 0; w < 3; ++w) {
            // Round and writer both go into the color, from 010100 to 040300, so the 12 colors are
            // distinct and no duplicate can hide a lost one.
            const std::string hex = fmt::format("{:02X}{:02X}00", round + 1, w + 1);
            expected.push_back("#" + hex);
            // The `&` lets the three writers of a round run at the same time and compete for the
            // same history file.
            script += driver + " --write-history -- c:" + hex + " >/dev/null & ";
        }
        script += "wait; ";
    }
    auto r = run_process({"/bin/bash", "-c", script}, o);
    // A plain `wait` returns 0 whatever its jobs returned, so a writer that lost its color shows
    // up only in the listing below.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto h = run_zolt({"--history", "-n", "0"}, home.env());
    // Only presence is checked, because the order in which the writers of a round finish is not
    // fixed.
    for (const auto& color : expected)
        EXPECT_NE(h.out.find(color + "\n"), std::string::npos) << color << "\n" << h.out;
}

}  // namespace
}  // namespace zolt::test

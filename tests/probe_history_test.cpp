// `zolt --history` as a process: which entries, in which order, through which
// relays, from the files a user may have (or not have).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace zolt::test {
namespace {

// Builds the expected line for one swatch: a 24-bit foreground color, two full blocks, a reset,
// then the entry in bold. The entry is passed apart from r, g and b, so a test states its exact
// spelling, such as "#ff8000" for 255, 128, 0.
std::string sw(int r, int g, int b, const std::string& entry) {
    return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) +
           "m\u2588\u2588\x1b[0m \x1b[1m" + entry + "\x1b[22m\n";
}

TEST(ProbeHistory, NoFilesPrintsTheBuiltInColorsOldestFirst) {
    TempHome home;
    auto r = run_zolt({"--history"}, home.env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "#00FF88\n#00F3FF\n#7DCFFF\n#6E8CD3\n#BD9BF9\n#F9778F\n#E2B167\n");
    EXPECT_EQ(r.err, "");
}

// Without -n the show setting gives the count, and -n overrides it. Zero differs between the two:
// show = 0 prints nothing, while -n 0 prints all that size allows, so size = 2 leaves two of the
// four entries.
TEST(ProbeHistory, CountsAndShowSetting) {
    struct Case {
        std::string config;  // config.toml text ("" = no file)
        std::vector<std::string> args;
        std::string out;
    };
    // The file holds the newest color first. A count takes entries from the front and the output
    // turns them round, so -n 3 picks #111111 to #333333 and prints #333333 first.
    const std::string hist = "colors = [\"#111111\", \"#222222\", \"#333333\", \"#444444\"]\n";
    const std::vector<Case> cases = {
        {"", {"--history", "-n", "3"}, "#333333\n#222222\n#111111\n"},
        {"", {"--history", "-n", "0"}, "#444444\n#333333\n#222222\n#111111\n"},
        // -n 0 is "all", which is never more than the history keeps.
        {"[history]\nsize = 2\n", {"--history", "-n", "0"}, "#222222\n#111111\n"},
        {"[history]\nsize = 0\n", {"--history", "-n", "0"}, ""},
        {"", {"--history", "-n", "99"}, "#444444\n#333333\n#222222\n#111111\n"},
        {"", {"--history", "-n", "1", "-f", "hex"}, "0x111111\n"},
        {"[history]\nshow = 2\n", {"--history"}, "#222222\n#111111\n"},
        {"[history]\nshow = 0\n", {"--history"}, ""},
        {"[history]\nshow = 0\n", {"--history", "-n", "1"}, "#111111\n"},
        {"", {"-q", "--history", "-n", "0"}, ""},
        {"", {"--history", "--no-stdout"}, ""},
    };
    for (const auto& c : cases) {
        // A home per case keeps one row's config file from reaching the next row.
        TempHome home;
        home.write(home.history_file(), hist);
        if (!c.config.empty()) home.write(home.config_file(), c.config);
        auto r = run_zolt(c.args, home.env());
        SCOPED_TRACE(c.config + " " + c.args.back());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ProbeHistory, EntriesThatAreNotRgbHexAreSkippedWithAWarning) {
    TempHome home;
    // Only the last two entries are a '#' followed by exactly six hex digits. The others include a
    // sign after the '#', a missing '#' and three, eight or nine digits; each costs a warning, but
    // the run still succeeds.
    home.write(home.history_file(),
               "colors = [\"#zz\", \"##ABCDEF\", \"#+FF8000\", \"\", \"#123456789\", \"#FF000080\", "
               "\"#ABC\", \"102030\", \"#a0B0c0\", \"#405060\"]\n");
    auto r = run_zolt({"--history", "-n", "0"}, home.env());
    EXPECT_EQ(r.exit_code, 0);
    // Oldest first. A color with alpha is never read as another color.
    EXPECT_EQ(r.err,
              "warning: skipping unparsable history entry '102030'\n"
              "warning: skipping unparsable history entry '#ABC'\n"
              "warning: skipping unparsable history entry '#FF000080'\n"
              "warning: skipping unparsable history entry '#123456789'\n"
              "warning: skipping unparsable history entry ''\n"
              "warning: skipping unparsable history entry '#+FF8000'\n"
              "warning: skipping unparsable history entry '##ABCDEF'\n"
              "warning: skipping unparsable history entry '#zz'\n");
    // Values are printed in upper case, so #a0B0c0 comes back as #A0B0C0, while the warnings quote
    // the stored text.
    EXPECT_EQ(r.out, "#405060\n#A0B0C0\n");
}

TEST(ProbeHistory, SwatchShowsTheStoredTextNotTheValue) {
    TempHome home;
    home.write(home.history_file(), "colors = [\"#ff8000\", \"#00FF88\"]\n");
    auto r = run_zolt({"--history", "-s", "-f", "rgb"}, home.env());
    EXPECT_EQ(r.exit_code, 0);
    // Swatches go to standard error and values to standard output, so a script that reads the
    // values gets no escape codes.
    EXPECT_EQ(r.err, sw(0, 255, 136, "#00FF88") + sw(255, 128, 0, "#ff8000"));
    EXPECT_EQ(r.out, "0, 255, 136\n255, 128, 0\n");
}

TEST(ProbeHistory, FormatErrorsAndFloatPrecision) {
    TempHome home;
    home.write(home.history_file(), "colors = [\"#FF8000\"]\n");
    // Format names are matched by case: html is in the list, yet HTML is refused.
    auto bad = run_zolt({"--history", "-f", "HTML"}, home.env());
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("unknown format 'HTML'. Available: html, hex, rgb, float, hsl, hsv, cmyk, oklch, "
                           "oklab, delphi, vb, long"),
              std::string::npos)
        << bad.err;

    auto p = run_zolt({"--history", "-f", "float", "-p", "3"}, home.env());
    EXPECT_EQ(p.exit_code, 0) << p.err;
    // Red FF is 255/255 = 1.000 and must open the output; green 80 is 128/255 = 0.50196, which
    // three places round to 0.502.
    EXPECT_EQ(p.out.find("1.000"), 0u) << p.out;
    EXPECT_NE(p.out.find("0.502"), std::string::npos) << p.out;

    // -p is not cut short: 30 places are 30 places.
    auto wide = run_zolt({"--history", "-f", "float", "-p", "30"}, home.env());
    EXPECT_EQ(wide.exit_code, 0) << wide.err;
    EXPECT_EQ(wide.out.substr(0, wide.out.find(',')), "1." + std::string(30, '0'));
}

TEST(ProbeHistory, ReadsButNeverWritesFiles) {
    TempHome home;
    // A parse and rewrite could lose the comment line, so the byte comparison at the end can catch
    // a rewrite that kept the same values.
    const std::string hist = "# mine\ncolors = [\"#FF8000\"]\n";
    home.write(home.history_file(), hist);
    const std::string cfg = "# my settings\n[history]\nshow = 5\n";
    home.write(home.config_file(), cfg);
    auto r = run_zolt({"--history", "-c"}, home.env());
    // No display at all: the clipboard relay fails, after the value was printed.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "#FF8000\n");
    // rfind with position 0 tests for a prefix; the cause after the colon is left open.
    EXPECT_EQ(r.err.rfind("warning: clipboard relay failed: ", 0), 0u) << r.err;
    EXPECT_EQ(read_file(home.history_file()), hist);
    EXPECT_EQ(read_file(home.config_file()), cfg);
}

}  // namespace
}  // namespace zolt::test

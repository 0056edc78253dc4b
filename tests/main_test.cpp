// The executable as a whole: exit codes, exact messages and output streams.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using zolt::test::base_env;
using zolt::test::ProcessOptions;
using zolt::test::run_process;
using zolt::test::zolt_binary;

using zolt::test::TempHome;

// The tests run the built zolt program with a temporary home and compare its exit status and both
// output streams, mostly to the byte. Usage errors give status 2 with nothing on standard output,
// and failures at run time, such as a missing display or a closed pipe, give 1. Config and history
// are looked up below the home, so a test prepares files there and then runs the program. Two
// tests go through bash because they need a broken pipe or closed descriptors.
zolt::test::ProcessResult zolt(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                               std::optional<std::string> input = std::nullopt) {
    return zolt::test::run_zolt(args, std::move(env), std::move(input));
}

TEST(Main, Version) {
    TempHome home;
    auto r = zolt({"-V"}, home.env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "zolt 0.1.3\n");
    EXPECT_EQ(r.err, "");
}

TEST(Main, CommandLineErrorsExitTwoWithEmptyStdout) {
    TempHome home;
    // The texts show how arguments are taken apart. "1:2:3,4" splits at its first colon into
    // monitor 1 and the rest, so X is reported as "2:3". An abbreviated `--avg` is reported under
    // its full name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "error: invalid option '--bogus'\n"},
        {{"foo"}, "error: unexpected argument \"foo\"\n"},
        {{"--pick", "--monitors"},
         "error: --pick, --stdin, --history, --monitors and --pixel/--pixels are mutually exclusive\n"},
        {{"--avg", "0", "--pick"}, "error: --average must be ≥ 1 (got 0)\n"},
        {{"--pixel", "1:2:3,4"}, "error: invalid X coordinate: '2:3'\n"},
        {{"--format"}, "error: missing argument for option '--format'\n"},
        {{"--stdin=1"}, "error: unexpected argument for option '--stdin': \"1\"\n"},
    };
    for (const auto& [args, err] : cases) {
        auto r = zolt(args, home.env());
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
}

TEST(Main, ConfigPathChecks) {
    TempHome home;
    fs::path bad = home.root / "bad.toml";
    // The byte FF can't occur in valid UTF-8. The temporary stream closes at the end of the
    // statement, so the file is complete before zolt reads it.
    std::ofstream(bad) << "a = \"\xff\"\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(home.root / "missing.toml").string(),
         "error: --config config file not found: " + (home.root / "missing.toml").string() + "\n"},
        {home.root.string(), "error: --config config path is not a file: " + home.root.string() + "\n"},
        {bad.string(),
         "error: --config cannot read " + bad.string() + ": stream did not contain valid UTF-8\n"},
    };
    for (const auto& [path, err] : cases) {
        // `--history` needs no display, so the config path is the only thing that can fail here.
        auto r = zolt({"--config", path, "--history"}, home.env());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    // A rejected `--config` must not leave a default config folder behind.
    EXPECT_FALSE(fs::exists(home.root / "config" / "zolt"));
}

TEST(Main, PickWithUnknownFormatFailsBeforeTheOverlay) {
    TempHome home;
    // Even with a display at hand the pick must not start: the format is checked first.
    auto r = zolt({"--pick", "-f", "nope"}, home.env({{"WAYLAND_DISPLAY", "wayland-nowhere"}}));
    // Status 2 marks the format error. A pick that had got as far as the display would fail with
    // another message.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: unknown format 'nope'. Available: html, hex, rgb, float, hsl, hsv, cmyk, oklch, oklab, "
              "delphi, vb, long\n");
    // A defined format passes the check and reaches the display road.
    auto ok = zolt({"--pick", "-f", "hex"}, home.env());
    // No display is set in this environment, so status 1 with this message shows that the format
    // check let "hex" through.
    EXPECT_EQ(ok.exit_code, 1);
    EXPECT_EQ(ok.err.rfind("error: no display available", 0), 0u);
}

TEST(Main, NoDisplaySixLines) {
    TempHome home;
    const std::string six =
        "error: no display available (WAYLAND_DISPLAY and DISPLAY both unset)\n"
        "help:  the overlay needs a graphical session.\n"
        "       · for SSH workflows, use probe modes — `zolt --pixel X,Y`,\n"
        "         `--stdin`, `--history`, etc. all work via the D-Bus portal\n"
        "         and don't need a local display.\n"
        "       · for SSH + daemon, forward X11 with `ssh -X`.\n";
    // The empty argument list starts the daemon, which needs a display just as a pick does and
    // must give the same text.
    for (auto args : std::vector<std::vector<std::string>>{{"--pick"}, {}, {"--pick", "--avg", "5"}}) {
        auto r = zolt(args, home.env());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, six);
    }
}

TEST(Main, HelpScreenMatchesGoldenAndTracksFiles) {
    TempHome home;
    auto r = zolt({"-h"}, home.env());
    // An assertion, because comparing the screen makes no sense if the help didn't run.
    ASSERT_EQ(r.exit_code, 0);
    std::ifstream golden(std::string(ZOLT_SOURCE_DIR) + "/tests/golden/help.txt", std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
    // The golden file holds the screen with the two paths written as @CONFIG@ and @HISTORY@.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        // The search restarts from the beginning after each replacement, so `to` must not contain
        // `from`, or the loop would not end. The paths put in here contain neither marker.
        for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
        return s;
    };
    const std::string cfg = (home.root / "config/zolt/config.toml").string();
    const std::string hist = (home.root / "state/zolt/history.toml").string();
    EXPECT_EQ(r.out, replace(replace(want, "@CONFIG@", cfg), "@HISTORY@", hist));
    const std::string note = "\x1b[90m  (will be created on first pick)\x1b[0m";
    // The note directly follows the colored path on the same line, as the config file doesn't
    // exist yet.
    EXPECT_NE(r.out.find("\x1b[35m" + cfg + "\x1b[0m" + note + "\n"), std::string::npos);

    // Once both files exist the notes are gone; a user hotkey does not change the help.
    fs::create_directories(home.root / "config/zolt");
    fs::create_directories(home.root / "state/zolt");
    // The config sets Ctrl+Q, yet the help must go on naming Alt+Shift+X, since it shows the
    // built-in default.
    std::ofstream(cfg) << "[system]\nhotkey = \"Ctrl+Q\"\n";
    std::ofstream(hist) << "colors = []\n";
    auto r2 = zolt({"--help"}, home.env());
    EXPECT_EQ(r2.out.find(note), std::string::npos);
    // The newline right after the color reset proves that the note is gone from this very line.
    EXPECT_NE(r2.out.find("\x1b[35m" + cfg + "\x1b[0m\n"), std::string::npos);
    EXPECT_NE(r2.out.find("default: \x1b[33mAlt+Shift+X\x1b[0m)"), std::string::npos);

    // --config before -h moves the config line only.
    fs::path preset = home.root / "preset.toml";
    // Writing an empty string still creates the file, so the path exists and its line carries no
    // note.
    std::ofstream(preset) << "";
    auto r3 = zolt({"--config", preset.string(), "-h"}, home.env());
    EXPECT_NE(r3.out.find("\x1b[35m" + preset.string() + "\x1b[0m\n"), std::string::npos);
    // The history line keeps its place in the home, whatever `--config` names.
    EXPECT_NE(r3.out.find("\x1b[35m" + hist + "\x1b[0m\n"), std::string::npos);
}

TEST(Main, HelpRowsAlign) {
    TempHome home;
    auto r = zolt({"-h"}, home.env());
    EXPECT_NE(r.out.find("  \x1b[93m-p, --float-precision <N>\x1b[0m  (`-f float` only)"), std::string::npos);
    // Arrows are three bytes each in UTF-8 but one column wide. "Shift+←↑↓→" is 10 columns and 18
    // bytes, so the two spaces that fill it to 12 appear only if padding counts columns.
    EXPECT_NE(r.out.find("  \x1b[33mShift+←↑↓→  \x1b[0m  Jump to next distinct color\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n                             built-in: html hex"), std::string::npos);
}

TEST(Main, ClosedStdoutIsReportedNotFatal) {
    TempHome home;
    ProcessOptions o;
    // In the command below, the sleep gives `true` time to exit and close the pipe, and `exec`
    // puts zolt in the subshell's place, so the first pipeline status is zolt's own.
    o.env = home.env();
    // The reader is gone before zolt writes: the write fails with EPIPE instead of killing it.
    auto r = run_process(
        {"/bin/bash", "-c",
         "( sleep 0.3; exec " + zolt_binary() + " --history -n 0 ) | true; echo ${PIPESTATUS[0]}"},
        o);
    // A process killed by SIGPIPE would show as 141 (128 + 13), so 1 means that zolt saw the error
    // and exited by itself.
    EXPECT_EQ(r.out, "1\n");
    EXPECT_NE(r.err.find("error: cannot write to standard output: Broken pipe"), std::string::npos) << r.err;
}

TEST(Main, PixelOptionsWithoutAnyCoordinateAreUsageErrors) {
    TempHome home;
    // An empty shell variable must not turn a probe into the daemon (which would
    // ask the user's running daemon to quit).
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--pixels", ""}, {"--pixels", " ; "}, {"--pixels", ";;"}, {"--pixel", ""}, {"--pixel", "  "}}) {
        // Blank items between semicolons don't count as coordinates, so " ; " and ";;" end like an
        // empty string.
        auto r = zolt(args, home.env());
        EXPECT_EQ(r.exit_code, 2) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "error: expected X,Y coordinates (e.g. 100,200)\n") << args[1];
    }
}

TEST(Main, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    TempHome home;
    // One stored color gives `--history` something to write in the second run.
    home.write(home.history_file(), "colors = [\"#102030\"]\n");
    ProcessOptions o;
    o.env = home.env();
    // Standard input closed: reading it gives an empty input, not an error on
    // whatever descriptor took its number.
    auto in = run_process({"/bin/bash", "-c", zolt_binary() + " --stdin --realtime <&-; echo $?"}, o);
    // The redirection applies to zolt alone. The "0" comes from echo, whose output is still open,
    // and reports zolt's status.
    EXPECT_EQ(in.out, "0\n");
    EXPECT_EQ(in.err.find("cannot read standard input"), std::string::npos) << in.err;
    // Standard output closed: the result goes nowhere, and is not reported as
    // a failed write to a descriptor that something else took.
    auto out = run_process({"/bin/bash", "-c", zolt_binary() + " --history >&- 2>/dev/null; echo $?"}, o);
    // zolt's standard error is discarded here, so its status alone has to show that the write
    // counted as done.
    EXPECT_EQ(out.out, "0\n");
}

TEST(Main, OutsideTextReachesTheTerminalEscaped) {
    TempHome home;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Control characters must come back as visible escapes, both ESC and U+009B, which some
    // terminals take as the start of a control sequence. A byte that isn't UTF-8 is shown as \xFF.
    // Some literals are split because a hex escape takes in all hex digits after it: "\x07b" would
    // be one character.
    const std::vector<Case> cases = {
        {{"--pixel", "1,\x1b[2J"}, "error: invalid Y coordinate: '\\u{1b}[2J'\n"},
        {{"--pixel",
          "\xc2\x9b"
          "31m:1,1"},
         "error: expected non-negative monitor index before ':' (got '\\u{9b}31m')\n"},
        {{"--pixel", "\xff,1"}, "error: argument is invalid unicode: \"\\xFF,1\"\n"},
        {{"--history", "-f",
          "a\x07"
          "b"},
         "Error: unknown format 'a\\u{7}b'. Available: html, hex, rgb, float, hsl, hsv, cmyk, oklch, oklab, "
         "delphi, vb, long\n"},
        {{"--config", (home.root / "x\x1b]0;t\x07").string(), "--history"},
         "error: --config config file not found: " + (home.root).string() + "/x\\u{1b}]0;t\\u{7}\n"},
    };
    for (const auto& c : cases) {
        auto r = zolt(c.args, home.env());
        EXPECT_EQ(r.err, c.err);
        // No raw ESC may remain anywhere in the message, not only in the quoted part.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    }

    // Lines read from standard input.
    auto in = zolt({"--stdin", "--realtime"}, home.env(), std::string("7,\x1b[31mred\n"));
    // A bad line is a warning and is skipped, and its text is escaped like an argument.
    EXPECT_NE(in.err.find("warning: line 1: invalid Y coordinate: '\\u{1b}[31mred' — skipped\n"),
              std::string::npos)
        << in.err;

    // History entries.
    home.write(home.history_file(), "colors = [\"\\u001b[5m\"]\n");
    auto h = zolt({"--history"}, home.env());
    EXPECT_EQ(h.err, "warning: skipping unparsable history entry '\\u{1b}[5m'\n");

    // The line a TOML error quotes.
    home.write(home.config_file(), "[pick]\nenabled = \"\x1b[41m\n");
    // The config holds a raw ESC in a string that is never closed, so parsing fails and the error
    // quotes the line.
    auto t = zolt({"--history", "-v"}, home.env());
    EXPECT_EQ(t.err.find("\x1b[41m"), std::string::npos) << t.err;
    // Without this check the one above would also pass if the line weren't quoted at all.
    EXPECT_NE(t.err.find("\\u{1b}[41m"), std::string::npos) << t.err;
}
}  // namespace

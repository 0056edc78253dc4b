// The probe modes of the real zolt executable against the rig: sway with two
// outputs (one of them scaled at run time), Xvfb without Wayland, and the
// Screenshot portal. Colors must equal grim's (or ImageMagick's on X11).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/png_writer.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"

namespace zolt::test {
namespace {
using testing::HasSubstr;

// Starts the zolt executable with chosen displays, input and environment, and compares its exit
// code, standard output and standard error with values obtained independently of it. The fixture
// gives each run a temporary home and builds the command line, while batch() turns points into
// both an argument and the expected lines. References come from the compositor's screenshots, the
// X root window or the rig's configured colors. Tests that change an output first wait for the
// picture to settle, because a reference taken too early would show the old state. The display
// value decides which display variables the child process still sees.
enum class Display { Wayland, X11Only, Nothing };

// The mask drops the top byte, so 0xFF010203 prints as 010203 and an alpha value cannot lengthen
// the text.
std::string hex(uint32_t c) { return fmt::format("{:06X}", c & 0xFFFFFF); }
// A value of the html format, as printed.
std::string html(uint32_t c) { return "#" + hex(c); }

// Two full blocks in the true color, then the bold hex value and the coordinate. The tests compare
// standard error whole, so each escape byte counts, including the reset after the blocks and the
// 22 that ends bold.
std::string swatch_line(uint32_t c, const std::string& coord) {
    return fmt::format("\x1b[38;2;{};{};{}m\u2588\u2588\x1b[0m \x1b[1m#{}\x1b[22m ({})\n", (c >> 16) & 0xFF,
                       (c >> 8) & 0xFF, c & 0xFF, hex(c), coord);
}

// Holds the temporary home that the runs of one test share, so history written by one call can be
// read by the next.
class ProbeE2E : public RigTest {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        // wl-copy leaves a server behind; adopt it so it can be reaped.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Set up after the base class, because the path comes from the rig. The mode set below
        // lets other users enter the folder but not write to it.
        home_ = std::make_unique<TempHome>(rig().get("RIG_DIR") + "/probe-e2e");
        ::chmod(home_->root.c_str(), 0755);
    }
    // The order matters: clearing the clipboard lets the wl-copy server exit, the loop reaps it,
    // and only then is the subreaper role given up and the home removed.
    void TearDown() override {
        rig().run({"wl-copy", "--clear"});
        // The wait is bounded, so a child that does not exit costs three seconds instead of
        // hanging the suite.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            // A negative result normally means that no children are left; zero means some still
            // run, and a positive one is a reaped child, after which the loop asks again at once.
            if (r < 0) break;
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        home_.reset();
    }

    // Goes through env so that display variables can be removed for this child alone, leaving the
    // test process and later runs unchanged.
    RunResult zolt(std::vector<std::string> args, Display display = Display::Wayland, std::string input = {},
                   std::vector<std::string> extra = {}, bool in_namespace = false) const {
        std::vector<std::string> argv{"/usr/bin/env"};
        // X11Only removes one variable and Nothing removes both, since the second condition adds
        // to the first.
        if (display != Display::Wayland) argv.push_back("-uWAYLAND_DISPLAY");
        if (display == Display::Nothing) argv.push_back("-uDISPLAY");
        argv.push_back(zolt_binary());
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.in_namespace = in_namespace;
        o.input = std::move(input);
        o.timeout = std::chrono::seconds(20);
        o.extra_env = home_->env_list();
        // The caller's entries follow those of the home, which is how a test passes an empty
        // DISPLAY or forces the portal.
        o.extra_env.insert(o.extra_env.end(), extra.begin(), extra.end());
        return rig().run(argv, o);
    }

    // A picture whose neighbouring pixels differ, as output 2's background.
    // Kept in the rig user's runtime folder: the background client runs as that user
    // and may not be able to enter the checkout (a private temporary folder, say).
    std::string pattern_file() const {
        return write_rgb_png_file(rig().get("XDG_RUNTIME_DIR") + "/probe-e2e", "pattern.png", 1280, 720,
                                  [](uint32_t x, uint32_t y) {
                                      // Each channel is a ramp cut to eight bits. Red at x = 36 is
                                      // 252 and at x = 37 is 259 - 256 = 3, so a read one pixel
                                      // off shows in the result.
                                      return (x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 |
                                             ((x + y) * 3 & 0xFF);
                                  });
    }

    // grim's picture of a whole output once it has settled.
    Image settled_output(const std::string& output) const {
        auto img = rig().settled_output(output);
        // A failed capture is recorded without stopping the test, and the caller gets an empty
        // image. Check its size before reading pixels from it.
        if (!img) ADD_FAILURE() << img.error().message;
        return img ? std::move(*img) : Image{};
    }

    // The layout in --monitors form as sway tells it. sway's IPC names the rotation the
    // user configured; wl_output announces the buffer transform, which is the opposite
    // quarter turn, and that is what zolt lists.
    std::string sway_layout() const {
        // Sorting by x and then y puts the outputs in the order the listing is expected to have,
        // and the fields use the same tabs and two-decimal scale, so the texts can be compared
        // whole.
        auto r = rig().run({"/usr/bin/sh", "-c",
                            "swaymsg -r -t get_outputs | /usr/bin/python3 -c '"
                            "import json,sys\n"
                            "T={\"90\":\"270\",\"270\":\"90\",\"flipped-90\":\"flipped-270\","
                            "\"flipped-270\":\"flipped-90\"}\n"
                            "for o in sorted(json.load(sys.stdin), key=lambda o: (o[\"rect\"][\"x\"], "
                            "o[\"rect\"][\"y\"])):\n"
                            "  r=o[\"rect\"]\n"
                            "  print(\"%s\\t%dx%d\\t%d,%d\\t%.2f\\t%s\" % (o[\"name\"], r[\"width\"], "
                            "r[\"height\"], r[\"x\"], r[\"y\"], o[\"scale\"], T.get(o[\"transform\"], "
                            "o[\"transform\"])))'"});
        EXPECT_TRUE(r.ok()) << r.describe();
        return r.out;
    }

    std::unique_ptr<TempHome> home_;
};

// The --pixels argument for the points, and the html lines the reference reads there.
template <typename Reference>
std::pair<std::string, std::string> batch(const std::vector<std::pair<int, int>>& points,
                                          Reference reference) {
    // Argument and expected text grow in the same loop, which keeps line k of the answer tied to
    // point k.
    std::string arg, want;
    for (auto [x, y] : points) {
        arg += fmt::format("{}{},{}", arg.empty() ? "" : ";", x, y);
        auto px = reference(x, y);
        EXPECT_TRUE(px) << px.error().message;
        // A point whose reference failed still adds a line, so the later lines stay aligned in the
        // failure message.
        want += (px ? html(*px) : "?") + "\n";
    }
    return {arg, want};
}

// Strips the index column of --monitors lines and the header, for comparing with sway's list.
std::string without_index(const std::string& monitors) {
    std::istringstream in(monitors);
    std::string line, out;
    std::getline(in, line);
    EXPECT_EQ(line, "# coords: absolute logical (compositor space)");
    // The index must count up from 0 without gaps; any other number fails the prefix check.
    for (int i = 0; std::getline(in, line); ++i) {
        const std::string prefix = std::to_string(i) + "\t";
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        out += line.substr(prefix.size()) + "\n";
    }
    return out;
}

// Reads a patterned background, because on a solid color a point that is slightly off would still
// give the right answer.
TEST_F(ProbeE2E, PixelsEqualGrimAcrossBothOutputs) {
    const std::string out2 = rig().output_name(2);
    ScopedSway bg(rig(), {"output", out2, "bg", pattern_file(), "stretch"},
                  {"output", out2, "bg", fmt::format("#{}", hex(rig().output_color(2))), "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    // The picture itself is not needed here; the call waits until the new background is on screen
    // before any reference is read.
    settled_output(out2);
    // The points take in the corners, both sides of the seam at 1919 and 1920, and 700,900, which
    // lies lower than output 2 reaches.
    const std::vector<std::pair<int, int>> points = {{0, 0},      {1919, 1079}, {1920, 0},   {1921, 1},
                                                     {3199, 719}, {2500, 333},  {2021, 700}, {700, 900}};
    const auto [arg, want] = batch(points, [&](int x, int y) { return rig().grim_pixel(x, y); });
    auto r = zolt({"--pixels", arg, "-f", "html"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");

    // The same through repeated --pixel, and with --avg 1 (a single pixel).
    auto single = zolt({"--pixel", "1921,1", "--pixel", "3199,719", "--avg", "1", "-f", "html"});
    EXPECT_EQ(single.exit_code, 0) << single.describe();
    EXPECT_EQ(single.out,
              html(*rig().grim_pixel(1921, 1)) + "\n" + html(*rig().grim_pixel(3199, 719)) + "\n");

    // An N x N average equals the mean of grim's pixels, channel by channel. At
    // x = 1956 the red ramp of the background wraps (252, then 3), so only a box
    // of the right size gives the right mean there; at 2500 the ramps are linear
    // and an even size must sample the next odd one.
    auto mean_of = [&](int x, int y, int n) -> std::optional<uint32_t> {
        // Integer halving centers an odd box: for n = 3 it starts at x - 1 and covers x - 1 to x +
        // 1.
        auto region = rig().grim_region(x - n / 2, y - n / 2, n, n);
        EXPECT_TRUE(region) << region.error().message;
        if (!region) return std::nullopt;
        uint32_t mean = 0;
        for (int shift : {16, 8, 0}) {
            int sum = 0;
            for (uint32_t p : region->pixels) sum += static_cast<int>((p >> shift) & 0xFF);
            // Each channel is averaged on its own and rounded to nearest, then shifted back into
            // place.
            mean |= static_cast<uint32_t>(std::lround(sum / double(n * n))) << shift;
        }
        return mean;
    };
    auto avg2 = zolt({"--pixel", "2500,333", "--avg", "2", "-f", "html"});
    auto avg3 = zolt({"--pixel", "2500,333", "--avg", "3", "-f", "html"});
    EXPECT_EQ(avg2.out, avg3.out);
    struct Box {
        int x, y, n;
    };
    // Worked out for red at 1956, which is column 36 of the pattern: n = 3 averages 245, 252 and 3
    // to 167, while n = 5 adds 238 and 10 and gives 150.
    for (const Box box : {Box{2500, 333, 3}, Box{1956, 333, 3}, Box{1956, 333, 5}}) {
        const auto mean = mean_of(box.x, box.y, box.n);
        ASSERT_TRUE(mean);
        auto r = zolt(
            {"--pixel", fmt::format("{},{}", box.x, box.y), "--avg", std::to_string(box.n), "-f", "html"});
        // Skips the leading # before parsing. The length check keeps empty output from throwing,
        // so it fails through the comparison below instead.
        const uint32_t got = r.out.size() > 1 ? std::stoul(r.out.substr(1), nullptr, 16) : 0;
        // One step of difference per channel is allowed, since the two sides may round a mean
        // differently.
        for (int shift : {16, 8, 0})
            EXPECT_LE(
                std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((*mean >> shift) & 0xFF)),
                1)
                << box.x << "," << box.y << " --avg " << box.n << ": " << r.out << " vs " << hex(*mean);
    }
}

// One bad point rejects the whole call, even when valid points come with it, and the errors list
// the bad ones in the order given.
TEST_F(ProbeE2E, OutOfBoundsAndAmbiguousPointsExitTwoBeforeAnyOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--pixel", "10,10", "--pixel", "99999,99999"},
         "error: coordinates 99999,99999 are out of bounds\n"},
        {{"--pixels", "3200,0;0,1080;-1,0;5,5"},
         "error: coordinates 3200,0 are out of bounds\n"
         "error: coordinates 0,1080 are out of bounds\n"
         "error: coordinates -1,0 are out of bounds\n"},
        // Below output 2, which is shorter than output 1.
        {{"--pixel", "2000,800", "-c", "--write-history"}, "error: coordinates 2000,800 are out of bounds\n"},
        {{"--pixels", "1:1280,0;0:0,0;2:0,0"},
         "error: coordinates 1:1280,0 are out of bounds\nerror: coordinates 2:0,0 are out of bounds\n"},
        {{"--pixels", "3,3;0:1,1;7,-8", "--physical"},
         "error: --phys without N: prefix is ambiguous on multi-monitor canvas (2 monitors detected)\n"
         "       ambiguous coord: 3,3\n"
         "       ambiguous coord: 7,-8\n"
         "help:  use N:X,Y syntax to specify a monitor (run `zolt --monitors` to list available indices)\n"},
    };
    for (const auto& c : cases) {
        // The second argument holds a coordinate in each case, so it names the case in a failure.
        SCOPED_TRACE(c.args[1]);
        auto r = zolt(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // One case above also asks for the clipboard and the history. Both must still be empty, which
    // shows that the points are checked before anything is written.
    EXPECT_FALSE(std::filesystem::exists(home_->history_file()));
    EXPECT_FALSE(rig().run({"wl-paste", "-n"}).ok());

    // The point is valid here, so the failure comes from the format name, and it exits with 1
    // where bad points exit with 2.
    auto unknown = zolt({"-f", "nosuch", "--pixel", "1,1"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_THAT(unknown.err, HasSubstr("Error: unknown format 'nosuch'. Available: html, hex, rgb,"));
}

// Compares logical and physical addressing of the same pixels under a fractional scale, where the
// two differ and rounding decides the result.
TEST_F(ProbeE2E, ScaledOutputLogicalPhysicalAndMonitors) {
    const std::string out1 = rig().output_name(1), out2 = rig().output_name(2);
    ScopedSway bg(rig(), {"output", out2, "bg", pattern_file(), "stretch"},
                  {"output", out2, "bg", fmt::format("#{}", hex(rig().output_color(2))), "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    // 1200 x 720 divides evenly by 1.5: output 2 is 800 x 480 logical units.
    ScopedSway mode(rig(), {"output", out2, "mode", "1200x720"}, {"output", out2, "mode", "1280x720"});
    ASSERT_TRUE(mode.ok()) << mode.result().describe();
    auto scale = scoped_scale(rig(), out2, "1.5");
    ASSERT_TRUE(scale.ok()) << scale.result().describe();
    const Image buffer = settled_output(out2);
    // Makes sure the picture is in physical pixels; the lookups below go up to column 1199.
    ASSERT_EQ(buffer.width, 1200);

    auto mon = zolt({"--monitors"});
    ASSERT_EQ(mon.exit_code, 0) << mon.describe();
    EXPECT_EQ(without_index(mon.out), sway_layout());
    EXPECT_THAT(mon.out, HasSubstr("\t" + out2 + "\t800x480\t1920,0\t1.50\tnormal\n"));
    auto quiet = zolt({"--monitors", "-q"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");

    // Which tile is output 2 in zolt's order.
    const size_t idx = mon.out.find("\t" + out2 + "\t");
    ASSERT_NE(idx, std::string::npos);
    // Takes the one character before the tab as the index, which holds while indices have a single
    // digit. With two outputs the other index follows from it.
    const std::string n2(1, mon.out[idx - 1]);
    const std::string n1 = n2 == "0" ? "1" : "0";

    // Logical points land on the nearest physical pixel of the 1.5 buffer.
    struct Pt {
        int lx, ly;
    };
    std::string logical, physical, want;
    for (auto [lx, ly] : {Pt{0, 0}, Pt{1, 10}, Pt{3, 3}, Pt{533, 251}, Pt{799, 479}, Pt{100, 200}}) {
        logical += fmt::format(";{},{}", 1920 + lx, ly);
        // Halves round away from zero: logical 1,10 becomes 2,15 and logical 799,479 becomes
        // 1199,719, the last pixel of the buffer.
        const int px = static_cast<int>(std::lround(lx * 1.5)), py = static_cast<int>(std::lround(ly * 1.5));
        physical += fmt::format(";{}:{},{}", n2, px, py);
        want += html(buffer.at(px, py)) + "\n";
    }
    // Each point was added with a leading semicolon, so the first character is cut off.
    auto byl = zolt({"--pixels", logical.substr(1), "-f", "html"});
    EXPECT_EQ(byl.exit_code, 0) << byl.describe();
    EXPECT_EQ(byl.out, want);
    auto byp = zolt({"--pixels", physical.substr(1), "-f", "html"});
    EXPECT_EQ(byp.exit_code, 0) << byp.describe();
    EXPECT_EQ(byp.out, want);

    // The printed coordinate follows --physical: a tile pixel prints back as the nearest logical point.
    const uint32_t c = buffer.at(2, 15);
    auto as_phys = zolt({"--pixel", n2 + ":2,15", "--physical", "-s", "-f", "html"});
    EXPECT_EQ(as_phys.exit_code, 0) << as_phys.describe();
    EXPECT_EQ(as_phys.out, html(c) + "\n");
    EXPECT_EQ(as_phys.err, swatch_line(c, n2 + ":2,15"));
    auto to_log = zolt({"--pixel", n2 + ":2,15", "-s", "-f", "html"});
    EXPECT_EQ(to_log.exit_code, 0) << to_log.describe();
    EXPECT_EQ(to_log.out, html(c) + "\n");
    EXPECT_EQ(to_log.err, swatch_line(c, "1921,10"));
    // Standard input mixes both forms, yet the coordinates come back logical. The last pixel
    // 1199,719 gives 799.33 and 479.33, so it prints as 2719,479.
    auto lines = zolt({"--stdin", "--with-coords", "-f", "html"}, Display::Wayland,
                      n2 + ":2,15\n1921,10\n" + n2 + ":1199,719\n");
    EXPECT_EQ(lines.exit_code, 0) << lines.describe();
    EXPECT_EQ(lines.out, "1921,10\t" + html(c) + "\n1921,10\t" + html(c) + "\n2719,479\t" +
                             html(buffer.at(1199, 719)) + "\n");
    // A plain point under --physical is ambiguous with two outputs.
    auto amb = zolt({"--pixel", "1921,10", "--physical"});
    EXPECT_EQ(amb.exit_code, 2);
    EXPECT_THAT(amb.err, HasSubstr("(2 monitors detected)\n       ambiguous coord: 1921,10\n"));
    // A bad monitor index of an out-of-range point never gets that far: out of bounds.
    auto off = zolt({"--pixel", "2720,0"});
    EXPECT_EQ(off.exit_code, 2);
    EXPECT_EQ(off.err, "error: coordinates 2720,0 are out of bounds\n");

    // Output 1 is still 1:1.
    auto one = zolt({"--pixel", n1 + ":100,100", "-f", "html"});
    EXPECT_EQ(one.out, html(rig().output_color(1)) + "\n");
    (void)out1;
}

// Checks the listing against sway's and against fixed text, so an error shared by zolt and the
// conversion script would still show.
TEST_F(ProbeE2E, MonitorsFollowTransforms) {
    const std::string out2 = rig().output_name(2);
    struct Case {
        const char* sway;  // as configured with swaymsg
        const char* listed;
    };
    // Quarter turns are listed as their opposite, while 180 is its own opposite and stays the
    // same.
    for (auto [t, listed] : {Case{"90", "270"}, Case{"flipped-270", "flipped-90"}, Case{"180", "180"}}) {
        SCOPED_TRACE(t);
        auto turn = scoped_transform(rig(), out2, t);
        ASSERT_TRUE(turn.ok()) << turn.result().describe();
        auto mon = zolt({"--monitors"});
        ASSERT_EQ(mon.exit_code, 0) << mon.describe();
        EXPECT_EQ(without_index(mon.out), sway_layout());
        // A quarter turn swaps width and height, so only the 180 case keeps 1280x720.
        EXPECT_THAT(mon.out,
                    HasSubstr("\t" + out2 + "\t" + (std::string_view(t) == "180" ? "1280x720" : "720x1280") +
                              "\t1920,0\t1.00\t" + listed + "\n"));
    }
}

// The same input must give the same text in both modes; they may differ in when the screen is
// read, not in what is accepted.
TEST_F(ProbeE2E, StdinSnapshotAndRealtime) {
    const uint32_t c1 = rig().output_color(1), c2 = rig().output_color(2);
    const std::string input = "1,1\n\n  junk \r\n1930 , 5\r\n99999,5\n0:4 4\n3,3";
    for (bool realtime : {false, true}) {
        SCOPED_TRACE(realtime);
        std::vector<std::string> args{"--stdin", "--with-coords", "-f", "html"};
        if (realtime) args.push_back("--realtime");
        auto r = zolt(args, Display::Wayland, input);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_EQ(r.out, fmt::format("1,1\t{0}\n1930,5\t{1}\n4,4\t{0}\n3,3\t{0}\n", html(c1), html(c2)));
        EXPECT_EQ(r.err,
                  "warning: line 3: expected X,Y coordinates (e.g. 100,200) — skipped\n"
                  "warning: 99999,5 out of bounds — skipped\n");
    }
    // Unindexed physical points are ambiguous with two outputs: skipped, not fatal.
    auto phys = zolt({"--stdin", "--physical", "-f", "html"}, Display::Wayland, "3,3\n1:2,2\n");
    EXPECT_EQ(phys.exit_code, 0);
    EXPECT_EQ(phys.out, html(c2) + "\n");
    EXPECT_EQ(phys.err,
              "warning: line 1: --phys without N: is ambiguous on multi-monitor canvas (3,3) — skipped (use "
              "N:X,Y)\n");

    // This combination is refused before any line is answered, so standard output stays empty.
    auto thrash = zolt({"--stdin", "--realtime", "-c"}, Display::Wayland, "1,1\n");
    EXPECT_EQ(thrash.exit_code, 2);
    EXPECT_EQ(thrash.out, "");
    EXPECT_EQ(thrash.err,
              "error: --clipboard is not supported with --stdin --realtime (per-line clipboard = thrash)\n");

    // The bytes FF and FE never occur in UTF-8. Unlike a malformed coordinate, which is skipped,
    // such input fails the run.
    auto bad = zolt({"--stdin"}, Display::Wayland, "1,1\n\xff\xfe\n2,2\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.err, HasSubstr("Error: "));
}

// One run feeds standard output, the swatch, the clipboard and the history, and each is checked
// separately.
TEST_F(ProbeE2E, RelaysReachTheClipboardHistoryAndSwatch) {
    const uint32_t c1 = rig().output_color(1), c2 = rig().output_color(2);
    const std::string cfg = "# mine, keep it\n[history]\nsize = 4 # small\n";
    home_->write(home_->config_file(), cfg);
    // The history already holds the color of output 2, so picking that color again tests how
    // duplicates are treated.
    home_->write(home_->history_file(), "colors = [\"#" + hex(c2) + "\", \"#010203\"]\n");

    auto r = zolt({"--pixels", "5,5;1925,5", "-c", "-s", "--write-history", "-f", "rgb"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    const auto rgb = [](uint32_t c) {
        return fmt::format("{}, {}, {}", (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
    };
    EXPECT_EQ(r.out, rgb(c1) + "\n" + rgb(c2) + "\n");
    EXPECT_EQ(r.err, swatch_line(c1, "5,5") + swatch_line(c2, "1925,5"));
    auto paste = rig().run({"wl-paste", "-n"});
    // The -n option keeps wl-paste from adding a line end, so this shows that the copied text has
    // none after its last value, unlike standard output.
    EXPECT_EQ(paste.out, rgb(c1) + "\n" + rgb(c2));
    // Writing the history must leave the configuration byte for byte as it was, comments included.
    EXPECT_EQ(read_file(home_->config_file()), cfg);
    // Starting from c2 and 010203, adding c1 and c2 leaves 010203, c1, c2: the repeated color
    // moves to the end instead of appearing twice. The listing also works without a display.
    auto h = zolt({"--history", "-n", "0", "-f", "html"}, Display::Nothing);
    EXPECT_EQ(h.out, "#010203\n" + html(c1) + "\n" + html(c2) + "\n");

    // --stdin in snapshot mode copies every value once at the end.
    auto s = zolt({"--stdin", "-c", "--no-stdout"}, Display::Wayland, "5,5\n1925,5\n");
    EXPECT_EQ(s.exit_code, 0) << s.describe();
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(rig().run({"wl-paste", "-n"}).out, "#" + hex(c1) + "\n#" + hex(c2));
}

// X11 has a single tile for the whole root window, so the rules about ambiguous points turn out
// differently here.
TEST_F(ProbeE2E, X11RootWithoutWayland) {
    const Geometry left = rig().x_geometry("LEFT"), right = rig().x_geometry("RIGHT");
    auto mon = zolt({"--monitors"}, Display::X11Only);
    EXPECT_EQ(mon.exit_code, 0) << mon.describe();
    // The tile has index 0 and a dash for its name, and its size spans both outputs' area.
    EXPECT_EQ(mon.out, "# coords: absolute logical (compositor space)\n0\t-\t3200x1080\t0,0\t1.00\tnormal\n");

    // Two points lie inside the rig's windows, and two sit on the last column and the last row of
    // the root.
    const std::vector<std::pair<int, int>> points = {
        {left.x + 5, left.y + 5}, {right.x + 10, right.y + 10}, {3199, 0}, {0, 1079}};
    const auto [arg, want] = batch(points, [&](int x, int y) { return rig().x_pixel(x, y); });
    auto r = zolt({"--pixels", arg, "-f", "html", "-v"}, Display::X11Only);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, want);
    EXPECT_THAT(r.err, HasSubstr("Wayland connection failed (Wayland connect failed (no $WAYLAND_DISPLAY?)). "
                                 "Falling back to X11."));
    // Without -v the fallback to X11 is silent, although the same fallback takes place.
    auto quiet = zolt({"--pixels", arg, "-f", "html"}, Display::X11Only);
    EXPECT_EQ(quiet.err, "");

    // One tile: a plain physical point is monitor 0, printed back as such.
    auto phys = zolt({"--pixels", "1930,10;0:1930,10", "--physical", "-s", "-f", "html"}, Display::X11Only);
    EXPECT_EQ(phys.exit_code, 0) << phys.describe();
    const uint32_t c = *rig().x_pixel(1930, 10);
    EXPECT_EQ(phys.out, html(c) + "\n" + html(c) + "\n");
    EXPECT_EQ(phys.err, swatch_line(c, "0:1930,10") + swatch_line(c, "0:1930,10"));

    // The tile index 1 does not exist here, so 1:0,0 is out of bounds while the valid 1,1 is not
    // mentioned.
    auto off = zolt({"--pixels", "3200,0;1,1;1:0,0"}, Display::X11Only);
    EXPECT_EQ(off.exit_code, 2);
    EXPECT_EQ(off.err,
              "error: coordinates 3200,0 are out of bounds\nerror: coordinates 1:0,0 are out of bounds\n");

    // An empty DISPLAY still chooses X11, whose connect then fails the run.
    auto empty = zolt({"--pixel", "1,1", "-v"}, Display::X11Only, {}, {"DISPLAY="});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_THAT(empty.err,
                HasSubstr("Wayland connection failed (Wayland connect failed (no $WAYLAND_DISPLAY?)). "
                          "Falling back to X11."));
    EXPECT_THAT(empty.err, HasSubstr("Error: XCB connect failed"));

    // With one tile, physical points without an index are accepted, where the two-output desktop
    // skips them with a warning.
    auto in = zolt({"--stdin", "--physical", "-f", "html"}, Display::X11Only, "10,10\n1930,10\n");
    EXPECT_EQ(in.exit_code, 0) << in.describe();
    EXPECT_EQ(in.out, html(*rig().x_pixel(10, 10)) + "\n" + html(c) + "\n");
}

// The portal runs all happen in the rig's namespace. With a Wayland connection the layout still
// has two outputs; without one it is a single tile.
TEST_F(ProbeE2E, PortalTierAndPortalBackEnd) {
    const uint32_t c1 = rig().output_color(1), c2 = rig().output_color(2);
    // Wayland connection, capture forced through the portal: still cut into both outputs.
    auto forced = zolt({"--pixels", "5,5;1925,5;3199,719", "-f", "html"}, Display::Wayland, {},
                       {"ZOLT_FORCE_TIER3=1"}, true);
    EXPECT_EQ(forced.exit_code, 0) << forced.describe();
    EXPECT_EQ(forced.out, html(c1) + "\n" + html(c2) + "\n" + html(c2) + "\n");
    // Forcing the portal must not change the layout, which has to equal sway's own list.
    auto fmon = zolt({"--monitors"}, Display::Wayland, {}, {"ZOLT_FORCE_TIER3=1"}, true);
    EXPECT_EQ(fmon.exit_code, 0) << fmon.describe();
    EXPECT_EQ(without_index(fmon.out), sway_layout());

    // No display at all: the portal back end, one tile of the whole desktop, and the
    // warning even with -q.
    const std::string warning =
        "probe Wayland bring-up failed (Wayland connect failed (no $WAYLAND_DISPLAY?)); portal fallback";
    // Tile 0 is the whole desktop here, so 0:1925,5 reaches into output 2's area and gives the
    // same color as the plain 1925,5.
    auto bare = zolt({"--pixels", "5,5;1925,5;0:1925,5", "-f", "html"}, Display::Nothing, {}, {}, true);
    EXPECT_EQ(bare.exit_code, 0) << bare.describe();
    EXPECT_EQ(bare.out, html(c1) + "\n" + html(c2) + "\n" + html(c2) + "\n");
    EXPECT_THAT(bare.err, HasSubstr(warning));
    // Here -q empties standard output but does not suppress the warning.
    auto quiet = zolt({"--pixel", "5,5", "-q"}, Display::Nothing, {}, {}, true);
    EXPECT_EQ(quiet.exit_code, 0) << quiet.describe();
    EXPECT_EQ(quiet.out, "");
    EXPECT_THAT(quiet.err, HasSubstr(warning));
    auto bmon = zolt({"--monitors"}, Display::Nothing, {}, {}, true);
    EXPECT_THAT(bmon.out, HasSubstr("0\t-\t3200x1080\t0,0\t1.00\tnormal\n"));
}

}  // namespace
}  // namespace zolt::test

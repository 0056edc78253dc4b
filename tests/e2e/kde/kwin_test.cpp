// zolt as a user installs it (cmake --install into a prefix, nothing else naming it to
// KWin) on real KWin 5.27: kwin_wayland at scale 1 with two outputs (wl1), at scale 2
// with a 3840x2160 output (wl2), and kwin_x11 on Xvfb (x11). Each output shows four
// solid quadrants of known colors (tests/rig/kde.sh). Probes, picks driven through KWin's
// fake input or XTEST, the daemon's pick signal, the tray, and KWin's window hints script.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.hpp"
#include "support/process.hpp"
#include "support/rig.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// Runs the installed program on a real KWin desktop and compares its output with the quadrant
// colors the rig reports. KdeTest::load() comes first, since the other helpers use the rig and the
// temporary home it sets up. points() turns the rig's geometry into coordinates with expected
// colors, zolt() runs one-shot commands on them, and pick() opens an overlay that move() and act()
// then drive. On a Wayland desk start_input() has to precede any input, because without it those
// two fall back to xdotool. KdeE2E repeats its tests on three desks, while the plain KdeTest cases
// load one desk themselves.
std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

// Polls f every 50 ms. The deadline is checked after f, so f runs at least once even with a zero
// bound, and a slow call to f is not cut short.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (f()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

struct Point {
    int x, y;
    uint32_t color;
};

class KdeTest : public testing::Test {
  protected:
    void load(std::string_view desk) {
        auto rig = Rig::load_kde(desk);
        ASSERT_TRUE(rig) << rig.error().message;
        rig_ = std::move(*rig);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        home_ = std::make_unique<TempHome>();
    }
    void TearDown() override {
        input_.reset();
        // load() made this process a child subreaper, so orphaned descendants of the programs it
        // ran become its children and are reaped here. A negative result means no children are
        // left, and 0 means some still run. They get 3 s before the home directory object is
        // dropped.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r < 0) break;
            if (r == 0) std::this_thread::sleep_for(20ms);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        home_.reset();
    }

    [[nodiscard]] const Rig& rig() const { return rig_; }
    // The rig reports a WAYLAND_DISPLAY only for Wayland desks. This one answer chooses the input
    // route, the clipboard tool and the log lines to wait for.
    [[nodiscard]] bool wayland() const { return !rig_.get("WAYLAND_DISPLAY").empty(); }
    [[nodiscard]] std::string installed() const { return rig_.get("KDE_ZOLT"); }
    [[nodiscard]] int outputs() const { return std::stoi(rig_.get("KDE_OUTPUTS")); }
    // Outputs count from 1, as in the rig's KDE_OUTPUT1_GEOMETRY. A missing or malformed value
    // gives a default Geometry.
    [[nodiscard]] Geometry geometry(int n) const {
        return parse_geometry(rig_.get(fmt::format("KDE_OUTPUT{}_GEOMETRY", n))).value_or(Geometry{});
    }

    // The quadrant color at logical (x, y) on output n.
    [[nodiscard]] uint32_t color_at(int n, int x, int y) const {
        std::istringstream in(rig_.get(fmt::format("KDE_OUTPUT{}_COLORS", n)));
        std::vector<std::string> c{std::istream_iterator<std::string>(in), {}};
        const Geometry g = geometry(n);
        // The colors are listed upper left, upper right, lower left, lower right. On a 1920x1080
        // output at 1920,0 the point (2900, 600) is 980 and 600 from the corner, past 960 and 540,
        // so q = 1 + 2 = 3. A point on a centre line belongs to the right or lower quadrant.
        const size_t q = (x - g.x >= g.width / 2 ? 1 : 0) + (y - g.y >= g.height / 2 ? 2 : 0);
        return q < c.size() ? parse_color(c[q]).value_or(0) : 0;
    }
    // Points in every quadrant of every output, near corners, middles and the centre lines.
    [[nodiscard]] std::vector<Point> points() const {
        std::vector<Point> out;
        for (int n = 1; n <= outputs(); ++n) {
            const Geometry g = geometry(n);
            const int hw = g.width / 2, hh = g.height / 2;
            // Two points for each quadrant, in the order of the color list, so an output fills
            // eight entries. Tests pick points by index, for example 2 for the first output's
            // upper right and 4 for its lower left, so reordering or adding entries here changes
            // what they aim at.
            for (auto [dx, dy] : std::vector<std::pair<int, int>>{{3, 3},
                                                                  {hw - 3, 7},
                                                                  {hw + 2, 5},
                                                                  {g.width - 4, hh - 3},
                                                                  {5, hh + 3},
                                                                  {hw / 2, g.height - 4},
                                                                  {hw + 11, hh + 2},
                                                                  {g.width - 4, g.height - 4}}) {
                out.push_back({g.x + dx, g.y + dy, color_at(n, g.x + dx, g.y + dy)});
            }
        }
        return out;
    }

    [[nodiscard]] std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        auto e = home_->env_list();
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    RunResult zolt(std::vector<std::string> args, std::string input = {},
                   const std::string& binary = {}) const {
        // An empty binary means the installed program. The test of the refused program passes the
        // built one instead.
        args.insert(args.begin(), binary.empty() ? installed() : binary);
        RunOptions o;
        o.extra_env = env();
        o.input = std::move(input);
        o.timeout = 60s;
        return rig_.run(args, o);
    }

    [[nodiscard]] std::string paste() const {
        // The clipboard may be filled a little after the command or pick ends, so an empty answer
        // counts as not yet. After 50 tries with 100 ms between them the result is an empty
        // string.
        for (int i = 0; i < 50; ++i) {
            auto r = wayland() ? rig_.run({"wl-paste", "--no-newline"})
                               : rig_.run({"xclip", "-o", "-selection", "clipboard"});
            if (r.ok() && !r.out.empty()) return r.out;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    // paste() returns the first non-empty text it sees, so a color left by an earlier test has to
    // go before a new copy is checked.
    void clear_clipboard() const {
        if (wayland())
            rig_.run({"wl-copy", "--clear"});
        else
            rig_.run({"sh", "-c", "printf '' | xclip -selection clipboard"});
    }

    // Input: KWin's fake input on Wayland, XTEST on X11.
    void start_input() {
        if (wayland())
            input_ = std::make_unique<VInput>(rig_, std::vector<std::string>{Rig::tool("kwin_input")});
    }
    bool move(int x, int y) {
        if (input_) return static_cast<bool>(input_->move_abs(x, y));
        return rig_.run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).ok();
    }
    bool act(std::string_view what) {  // "click left", "click right", "click middle", "key Escape"
        if (input_) return static_cast<bool>(input_->command(what));
        const bool key = what.starts_with("key ");
        std::string arg(what.substr(what.find(' ') + 1));
        // xdotool takes button numbers: "click middle" becomes "click 2", and whatever is neither
        // left nor middle becomes 3. Key names such as Escape pass through unchanged.
        if (!key) arg = arg == "left" ? "1" : arg == "middle" ? "2" : "3";
        return rig_.run({"xdotool", key ? "key" : "click", arg}).ok();
    }
    // Waits until the overlay has painted and has the pointer at (x, y): KWin gives a
    // surface mapped under a resting pointer no focus until the pointer moves.
    bool overlay_ready(ZoltRun& run, int x, int y, size_t from = 0) {
        // The search starts at `from` in the log, so a caller can skip lines of an earlier
        // overlay.
        if (!run.wait_for(wayland() ? "COLD/full" : "First Redraw", 30s, from)) return false;
        if (!wayland()) return move(x, y) && move(x, y);
        // Going one pixel off and back makes a real motion each round and ends on the wanted
        // point. At 250 ms a round, 40 rounds give the overlay about 10 s to log that it started.
        for (int i = 0; i < 40; ++i) {
            if (!move(x + 1, y + 1) || !move(x, y)) return false;
            if (run.wait_for("[startup]", 250ms, from)) return true;
        }
        return false;
    }
    std::unique_ptr<ZoltRun> pick(int x, int y, std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--pick", "-v", "-f", "html"});
        // The pointer is placed before the program starts, so the overlay maps under it. A
        // function that returns a value cannot use ASSERT, so the run is returned even if the
        // overlay never got ready, and the caller's own checks then fail.
        EXPECT_TRUE(move(x, y));
        auto run = std::make_unique<ZoltRun>(rig_, args, env({"ZOLT_DAMAGE_TRACE=1"}), installed());
        EXPECT_TRUE(overlay_ready(*run, x, y)) << run->err();
        return run;
    }

    Rig rig_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<VInput> input_;
};

class KdeE2E : public KdeTest, public testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override { load(GetParam()); }
};

TEST_F(KdeTest, TheInstallNamesTheProgramToKwinAndCarriesTheTrayIcons) {
    load("wl1");
    const std::filesystem::path prefix = rig().get("KDE_PREFIX");
    const std::string desktop = read_file(prefix / "share/applications/zolt.desktop");
    // The rig's prefix holds a blank and a single quote: one argument in double
    // quotes (" ` $ \ would be escaped, and that backslash escaped again in the file).
    ASSERT_THAT(prefix.string(), AllOf(HasSubstr(" "), HasSubstr("'"))) << "the prefix needs no quoting";
    std::string quoted;
    for (const char c : (prefix / "bin/zolt").string()) {
        // The literals are themselves escaped: a dollar sign gains two backslashes in front, and a
        // backslash gains three and so ends up as four. Blanks and single quotes stay as they are
        // inside the double quotes.
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        quoted += c;
    }
    EXPECT_THAT(desktop, HasSubstr("\nExec=\"" + quoted + "\"\n"));
    EXPECT_THAT(desktop, HasSubstr("\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n"));
    EXPECT_THAT(desktop, HasSubstr("\nIcon=zolt\n"));
    for (const char* icon : {"zolt.png", "zolt-symbolic.png"}) {
        const auto p = prefix / "share/icons/hicolor/64x64/apps" / icon;
        EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
        // A PNG file starts with one non-ASCII byte and then the letters PNG, hence the offset of
        // 1.
        EXPECT_EQ(read_file(p).substr(1, 3), "PNG") << p;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "bin/zolt"));
}

// A program that no desktop file names is refused by KWin, and told what to install.
TEST_F(KdeTest, AnUnnamedProgramIsToldWhichDesktopFileKwinWants) {
    load("wl1");
    const std::string built = zolt_binary();
    auto r = zolt({"--pixel", "10,10", "-v"}, {}, built);
    EXPECT_NE(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.err, HasSubstr("KWin refused the screenshot"));
    // The message names the resolved path, so the expected one goes through canonical() as well,
    // in case the build path holds a symlink.
    EXPECT_THAT(r.err, HasSubstr("no desktop file names this program (" +
                                 std::filesystem::canonical(built).string() + ")"));
    EXPECT_THAT(r.err, HasSubstr("X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2"));
    // The whole-screen tier asks once more with the interactive flag, and is refused again.
    EXPECT_THAT(r.err, HasSubstr("KWin Authorization missing. Retrying with interactive prompt..."));
    EXPECT_THAT(r.err, HasSubstr("KWin Interactive Capture failed:"));
    EXPECT_THAT(r.err, Not(HasSubstr("offline")));
}

TEST_P(KdeE2E, MonitorsListEveryOutput) {
    auto r = zolt({"--monitors"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    for (int n = 1; n <= outputs(); ++n) {
        const Geometry g = geometry(n);
        // The tabs on both sides make the match cover whole fields: without them 920x1080 would
        // also be found inside 1920x1080.
        EXPECT_THAT(r.out, HasSubstr(fmt::format("\t{}x{}\t{},{}\t", g.width, g.height, g.x, g.y))) << r.out;
    }
    // A comment line, then one line an output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), outputs() + 1) << r.out;
    EXPECT_TRUE(r.out.starts_with("# ")) << r.out;
}

TEST_P(KdeE2E, PixelsAreTheQuadrantColors) {
    std::string arg, want;
    for (const Point& p : points()) {
        // Joins the points with semicolons, as in "3,3;957,7". The program must print one color a
        // line in the same order, which `want` collects alongside.
        arg += fmt::format("{}{},{}", arg.empty() ? "" : ";", p.x, p.y);
        want += html(p.color) + "\n";
    }
    auto r = zolt({"--pixels", arg, "-f", "html"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, want) << r.err;

    const Point p = points().back();
    auto one = zolt({"--pixel", fmt::format("{},{}", p.x, p.y), "-f", "html"});
    EXPECT_EQ(one.exit_code, 0) << one.describe();
    EXPECT_EQ(one.out, html(p.color) + "\n");
}

// KWin writes a 4K image well after its reply, later still under load: every run of
// a row gets the whole image.
TEST_P(KdeE2E, RepeatedProbesNeverGetAPartialImage) {
    // Point 6 lies just right of and below the first output's centre, so an image whose data
    // stopped in the upper half would not hold its color.
    const Point p = points()[6];
    for (int i = 0; i < 6; ++i) {
        auto r = zolt({"--pixel", fmt::format("{},{}", p.x, p.y), "-f", "html", "-v"});
        ASSERT_EQ(r.exit_code, 0) << "run " << i << ": " << r.describe();
        EXPECT_EQ(r.out, html(p.color) + "\n");
    }
}

TEST_P(KdeE2E, StdinAndTheClipboard) {
    const auto pts = points();
    std::string input, want;
    // Every third point keeps the input short but still reaches each output: with two outputs the
    // indexes are 0, 3, 6, 9, 12 and 15.
    for (size_t i = 0; i < pts.size(); i += 3) {
        input += fmt::format("{},{}\n", pts[i].x, pts[i].y);
        want += fmt::format("{},{}\t{}\n", pts[i].x, pts[i].y, html(pts[i].color));
    }
    auto r = zolt({"--stdin", "--with-coords", "-f", "html"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, want);

    // On X11 a finished command keeps its selection only for a clipboard manager
    // to take over (Plasma's; none runs here): the daemon's case covers X11.
    if (!wayland()) return;
    clear_clipboard();
    const Point a = pts[1], b = pts.back();
    auto c = zolt({"--pixels", fmt::format("{},{};{},{}", a.x, a.y, b.x, b.y), "-c", "-f", "html"});
    EXPECT_EQ(c.exit_code, 0) << c.describe();
    // The clipboard text has no newline after the last color, unlike the printed output.
    EXPECT_EQ(paste(), html(a.color) + "\n" + html(b.color));
}

TEST_P(KdeE2E, PickClicksCancelsAndDecks) {
    start_input();
    const auto pts = points();
    // Three different quadrants: upper right and lower left of the first output, and lower right
    // of the last one. A pick at the wrong place therefore shows up as a wrong color.
    const Point a = pts[2], b = pts.back(), c = pts[4];

    auto run = pick(a.x, a.y);
    ASSERT_TRUE(act("click left"));
    auto done = run->finish(30s);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, html(a.color) + "\n") << done.err;

    for (const char* how : {"key Escape", "click right"}) {
        auto cancel = pick(c.x, c.y);
        ASSERT_TRUE(act(how));
        auto end = cancel->finish(30s);
        // Both ways to cancel must give the same exit code and print nothing, so a caller can tell
        // a cancel from a pick.
        EXPECT_EQ(end.code, 130) << how << "\n" << end.err;
        EXPECT_EQ(end.out, "") << how;
    }

    // A deck: the middle button stashes and the overlay stays, then a click picks.
    auto deck = pick(c.x, c.y);
    ASSERT_TRUE(act("click middle"));
    ASSERT_TRUE(move(b.x, b.y));
    ASSERT_TRUE(move(b.x, b.y));
    ASSERT_TRUE(act("click left"));
    auto both = deck->finish(30s);
    EXPECT_EQ(both.code, 0) << both.err;
    // The stashed color comes first and the clicked one last.
    EXPECT_EQ(both.out, html(c.color) + "\n" + html(b.color) + "\n") << both.err;
}

TEST_P(KdeE2E, TheDaemonPicksOnSignalIntoClipboardAndHistory) {
    start_input();
    clear_clipboard();
    const Point p = points()[5];
    ASSERT_TRUE(move(p.x, p.y));
    auto run = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{"-v"}, env({"ZOLT_DAMAGE_TRACE=1"}),
                                         installed());
    // SIGUSR1 ends a process that has no handler for it, so the signal waits until the daemon logs
    // that it is up.
    ASSERT_TRUE(run->wait_for("System fonts loaded", 30s)) << run->err();
    ASSERT_TRUE(run->signal(SIGUSR1));
    ASSERT_TRUE(overlay_ready(*run, p.x, p.y)) << run->err();
    // The first signal opened the overlay and the second takes the color under the pointer. The
    // mark limits the wait to lines logged after this point.
    const size_t mark = run->err().size();
    ASSERT_TRUE(run->signal(SIGUSR1));
    ASSERT_TRUE(run->wait_for("History updated", 30s, mark)) << run->err();
    EXPECT_NE(read_file(home_->history_file()).find(html(p.color)), std::string::npos);
    // The daemon must still be running here: on X11 the clipboard content is served by the program
    // that owns the selection.
    EXPECT_EQ(paste(), html(p.color)) << run->err();
    run->signal(SIGTERM);
    (void)run->finish(10s);
}

TEST_P(KdeE2E, TheTrayItemRegistersWithTheWatcher) {
    platform::SpawnOptions so;
    so.argv = {"/usr/bin/python3", Rig::source_path("tests/tools/fake_watcher.py")};
    so.env = rig().environment();
    so.stdout_mode = platform::Stdio::Pipe;
    auto watcher = platform::Child::spawn(so);
    ASSERT_TRUE(watcher) << watcher.error().message;
    std::string seen;
    auto read_until = [&](const std::string& needle) {
        return eventually(
            [&] {
                char buf[512];
                pollfd pfd{watcher->stdout_fd(), POLLIN, 0};
                // A zero timeout keeps read() from blocking when the watcher is silent, and
                // eventually() does the waiting. `seen` grows across reads and calls, so a word
                // split between two reads is still found.
                if (::poll(&pfd, 1, 0) > 0) {
                    const ssize_t n = ::read(watcher->stdout_fd(), buf, sizeof buf);
                    if (n > 0) seen.append(buf, static_cast<size_t>(n));
                }
                return seen.find(needle) != std::string::npos;
            },
            30s);
    };
    // The watcher has to be up before the daemon starts, so that the tray item finds it.
    ASSERT_TRUE(read_until("ready")) << seen;
    auto run = std::make_unique<ZoltRun>(rig(), std::vector<std::string>{"-v"}, env(), installed());
    EXPECT_TRUE(read_until("registered ")) << seen << run->err();
    run->signal(SIGTERM);
    (void)run->finish(10s);
    watcher->kill();
}

INSTANTIATE_TEST_SUITE_P(Desks, KdeE2E, testing::Values("wl1", "wl2", "x11"),
                         [](const auto& info) { return std::string(info.param); });

// kwin_x11 5.27 keeps scripts at /<id> and names windows "clients": the window hints
// script runs there, and a second pick replaces the first one's script.
TEST_F(KdeTest, KwinX11RunsTheWindowHintsScriptOnEveryPick) {
    load("x11");
    // The second round checks that a script loads again after the first pick has already loaded
    // one.
    for (int round = 0; round < 2; ++round) {
        auto run = pick(200, 200);
        ASSERT_TRUE(act("key Escape"));
        auto done = run->finish(30s);
        EXPECT_EQ(done.code, 130) << done.err;
        EXPECT_THAT(done.err, HasSubstr("Skip-taskbar script loaded (id: ")) << "round " << round;
    }
    // The script KWin runs now marks a managed window of class zolt.
    platform::SpawnOptions so;
    so.argv = {"/usr/bin/python3", Rig::source_path("tests/tools/quadrants.py"), "--wm-class", "zolt"};
    so.env = rig().environment({"GDK_BACKEND=x11"});
    so.stdout_mode = platform::Stdio::Pipe;
    auto win = platform::Child::spawn(so);
    ASSERT_TRUE(win) << win.error().message;
    std::string state;
    EXPECT_TRUE(eventually(
        [&] {
            auto id = rig().run({"xdotool", "search", "--classname", "^zolt$"});
            // No window yet is not a failure, just a reason to poll again. The search can print
            // several ids, and the first line is used.
            if (!id.ok() || id.out.empty()) return false;
            auto p = rig().run({"xprop", "-id", id.out.substr(0, id.out.find('\n')), "_NET_WM_STATE"});
            state = p.out;
            // Both hints must be present in the same reading. `state` keeps the last one for the
            // failure message.
            return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
                   state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
        },
        20s))
        << state;
    win->kill();
    // A script that calls a method this KWin lacks leaves that JavaScript error in KWin's log.
    const std::string kwin_log = read_file(rig().get("KDE_KWIN_LOG"));
    EXPECT_THAT(kwin_log, Not(HasSubstr("is not a function"))) << kwin_log;
}

}  // namespace
}  // namespace zolt::test

// `zolt --pick` on the rig's sway, driven by the virtual pointer and keyboard:
// the color under the pointer on each output, at scales 1, 1.5 and 2 and on a
// rotated output, checked against the output's own pixels on backgrounds where
// neighbouring pixels differ; outputs changed as a pick starts or while it is
// open; cancelling; a pick that ends at its click; decks; flags and relays; the
// damage trace.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/spawn.hpp"
#include "support/background.hpp"
#include "support/history_lock.hpp"
#include "support/png_writer.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/zolt_run.hpp"

namespace zolt::test {
namespace {

using namespace std::chrono_literals;

std::string html(uint32_t c) { return fmt::format("#{:06X}", c & 0xFFFFFF); }

// Neighbouring pixels differ in every channel pattern; the two outputs use different ones.
uint32_t pattern1(uint32_t x, uint32_t y) {
    return (x * 5 & 0xFF) << 16 | (y * 3 & 0xFF) << 8 | ((x + 2 * y) & 0xFF);
}
uint32_t pattern2(uint32_t x, uint32_t y) {
    return (x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | ((x + y) * 3 & 0xFF);
}

class PickE2E : public OverlayRigTest {
  protected:
    // Output n shows a picture whose neighbouring pixels differ, until the guard goes.
    std::unique_ptr<ScopedSway> patterned(int n) {
        const auto g = rig().output_geometry(n);
        const std::string file = write_rgb_png_file(
            rig().get("XDG_RUNTIME_DIR") + "/pick-e2e", fmt::format("pattern{}.png", n),
            static_cast<uint32_t>(g.width), static_cast<uint32_t>(g.height), n == 1 ? pattern1 : pattern2);
        auto bg = std::make_unique<ScopedSway>(
            rig(), std::vector<std::string>{"output", rig().output_name(n), "bg", file, "stretch"},
            std::vector<std::string>{"output", rig().output_name(n), "bg", html(rig().output_color(n)),
                                     "solid_color"});
        EXPECT_TRUE(bg->ok()) << bg->result().describe();
        return bg;
    }

    // grim's picture of a whole output once it has settled.
    Image settled(const std::string& output) const {
        auto img = rig().settled_output(output);
        if (!img) ADD_FAILURE() << img.error().message;
        return img ? std::move(*img) : Image{};
    }

    // The output's own screencopy buffer (where grim would resample), tile `index`.
    Image screencopy_tile(size_t index) const {
        const std::string dir = home_->root.string() + "/dump";
        std::filesystem::create_directories(dir);
        auto r = rig().run({Rig::tool("capture_dump"), dir});
        EXPECT_TRUE(r.ok()) << r.describe();
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().filename().string().rfind(std::to_string(index) + "-", 0) != 0) continue;
            auto img = decode_ppm(read_file(e.path()));
            if (img) return *img;
        }
        ADD_FAILURE() << "no screencopy tile " << index;
        return {};
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        auto e = home_->env_list();
        e.push_back("ZOLT_DAMAGE_TRACE=1");
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // The pointer at layout position (x, y) until the overlay reports it at
    // (lx, ly) of the surface under it (which may be made anew after an
    // output changed).
    bool point_at(ZoltRun& run, int x, int y, int lx, int ly) {
        for (int i = 0; i < 20; ++i) {
            const size_t from = run.err().size();
            if (!input_->move_abs(x + 1, y) || !input_->move_abs(x, y)) return false;
            if (run.wait_for(fmt::format("raw=({},{})", lx, ly), 250ms, from)) return true;
        }
        return false;
    }

    // Starts a pick with the pointer at (x, y) and waits for the surface under it to be painted.
    std::unique_ptr<ZoltRun> start(int x, int y, std::vector<std::string> args = {},
                                   std::vector<std::string> extra_env = {}) {
        EXPECT_TRUE(input_->move_abs(x, y));
        // The capture must not see the pointer, which the rig hides 100 ms after a move.
        std::this_thread::sleep_for(300ms);
        args.insert(args.begin(), {"--pick", "-v"});
        auto run = std::make_unique<ZoltRun>(rig(), args, env(std::move(extra_env)));
        EXPECT_TRUE(run->wait_for("COLD/full")) << "the overlay never painted";
        EXPECT_TRUE(enter_overlay(*input_, *run, x, y)) << "the pointer never entered the overlay";
        return run;
    }
};

TEST_F(PickE2E, DeckAcrossBothOutputsPrintsEveryColorUnderThePointer) {
    auto bg1 = patterned(1);
    auto bg2 = patterned(2);
    const Image ref1 = settled(rig().output_name(1));
    const Image ref2 = settled(rig().output_name(2));
    ASSERT_EQ(ref1.width, 1920);
    ASSERT_EQ(ref2.width, 1280);
    auto run = start(701, 433);
    ASSERT_TRUE(input_->click("middle"));  // stash, the overlay stays
    ASSERT_TRUE(input_->move_abs(1920 + 333, 222));
    ASSERT_TRUE(input_->click("left"));
    auto done = run->finish();
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, html(ref1.at(701, 433)) + "\n" + html(ref2.at(333, 222)) + "\n") << done.err;
}

struct ScaledCase {
    const char* name;
    const char* scale;      // or nullptr
    const char* transform;  // or nullptr
    int logical_w, logical_h;
    bool grim_exact;  // grim's picture is the output's own buffer
};

class PickScaledE2E : public PickE2E, public testing::WithParamInterface<ScaledCase> {};

TEST_P(PickScaledE2E, PicksTheOutputsOwnPixel) {
    const auto& c = GetParam();
    auto bg2 = patterned(2);
    const std::string out2 = rig().output_name(2);
    std::optional<ScopedSway> scale, turn;
    if (c.scale)
        scale.emplace(rig(), std::vector<std::string>{"output", out2, "scale", c.scale},
                      std::vector<std::string>{"output", out2, "scale", "1"});
    if (c.transform)
        turn.emplace(rig(), std::vector<std::string>{"output", out2, "transform", c.transform},
                     std::vector<std::string>{"output", out2, "transform", "normal"});
    const Image ref = c.grim_exact ? settled(out2) : (settled(out2), screencopy_tile(1));
    ASSERT_GT(ref.width, 0);
    // Points on both sides of the pixel grid's halves.
    for (auto [lx, ly] : std::vector<std::pair<int, int>>{{101, 77}, {c.logical_w - 3, c.logical_h - 2}}) {
        auto run = start(1920 + lx, ly);
        ASSERT_TRUE(input_->click("left"));
        auto done = run->finish();
        const int px = static_cast<int>(std::floor(lx * static_cast<double>(ref.width) / c.logical_w));
        const int py = static_cast<int>(std::floor(ly * static_cast<double>(ref.height) / c.logical_h));
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(done.out, html(ref.at(px, py)) + "\n") << c.name << " at " << lx << "," << ly << "\n"
                                                         << done.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, PickScaledE2E,
                         testing::Values(ScaledCase{"scale2", "2", nullptr, 640, 360, true},
                                         ScaledCase{"scale1_5", "1.5", nullptr, 853, 480, false},
                                         ScaledCase{"rotated90", nullptr, "90", 720, 1280, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An output changed under a pick, before the overlay's first frame or while it
// is open: every pick on it prints the output's pixel and place as they are
// after the change, in its lower half too.
struct ChangeCase {
    const char* name;
    std::vector<std::string> change, restore;  // after "output <name>"
    int delay_ms;                              // while it opens; -1: once it is open
    int logical_w, logical_h;                  // the output after the change
    std::vector<std::pair<int, int>> points;   // output-local, the last one picks
    bool grim_exact;                           // grim's picture is the output's own buffer
    bool physical = false;                     // --physical: tile pixels instead
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class PickOutputChangeE2E : public PickE2E, public testing::WithParamInterface<ChangeCase> {};

TEST_P(PickOutputChangeE2E, PicksTheChangedOutputAsItIsNow) {
    const auto& c = GetParam();
    auto bg2 = patterned(2);
    const std::string out2 = rig().output_name(2);
    const auto at = rig().output_geometry(2);
    std::vector<std::string> apply{"output", out2}, back{"output", out2};
    apply.insert(apply.end(), c.change.begin(), c.change.end());
    back.insert(back.end(), c.restore.begin(), c.restore.end());
    ASSERT_TRUE(input_->move_abs(500, 500));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> args{"--pick", "-v", "--with-coords"};
    if (c.physical) args.push_back("--physical");
    ZoltRun run(rig(), args, env());
    std::optional<ScopedSway> changed;
    if (c.delay_ms >= 0) {
        // Counted from the moment the picker asks for its surfaces: it has
        // the outputs then, and the change comes while the overlay opens.
        ASSERT_TRUE(run.wait_for("Launching overlays on")) << run.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        changed.emplace(rig(), apply, back);
    }
    ASSERT_TRUE(run.wait_for("COLD/full")) << "the overlay never painted\n" << run.err();
    if (c.delay_ms < 0) {
        ASSERT_TRUE(enter_overlay(*input_, run, 500, 500)) << run.err();
        std::this_thread::sleep_for(200ms);
        changed.emplace(rig(), apply, back);
    }
    ASSERT_TRUE(changed->ok()) << changed->result().describe();
    // The picker says when it has the output again; the old one never does.
    run.wait_for("changed: captured again", 5s);
    for (size_t i = 0; i < c.points.size(); ++i) {
        const auto [lx, ly] = c.points[i];
        EXPECT_TRUE(point_at(run, at.x + lx, at.y + ly, lx, ly)) << c.name << " at " << lx << "," << ly;
        ASSERT_TRUE(input_->click(i + 1 < c.points.size() ? "middle" : "left"));
    }
    auto done = run.finish();
    const Image ref = c.grim_exact ? settled(out2) : (settled(out2), screencopy_tile(1));
    ASSERT_GT(ref.width, 0);
    std::string want;
    for (const auto& [lx, ly] : c.points) {
        const int px = static_cast<int>(std::floor(lx * static_cast<double>(ref.width) / c.logical_w));
        const int py = static_cast<int>(std::floor(ly * static_cast<double>(ref.height) / c.logical_h));
        const std::string where =
            c.physical ? fmt::format("1:{},{}", px, py) : fmt::format("{},{}", at.x + lx, at.y + ly);
        want += fmt::format("{}\t{}\n", where, html(ref.at(px, py)));
    }
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, want) << c.name << "\n" << done.err;
}

const std::vector<std::string> kTurn{"transform", "90"}, kUnturn{"transform", "normal"};
const std::vector<std::string> kScale2{"scale", "2"}, kScale1_5{"scale", "1.5"}, kUnscale{"scale", "1"};
const std::vector<std::string> k4k{"mode", "3840x2160"}, kMode{"mode", "1280x720"};
const std::vector<std::pair<int, int>> kTurned{{101, 77}, {360, 1000}, {717, 1277}};

INSTANTIATE_TEST_SUITE_P(
    Outputs, PickOutputChangeE2E,
    testing::Values(
        ChangeCase{"turned_while_open", kTurn, kUnturn, -1, 720, 1280, kTurned, true},
        ChangeCase{"turned_while_open_physical", kTurn, kUnturn, -1, 720, 1280, kTurned, true, true},
        ChangeCase{"turned_at_0ms", kTurn, kUnturn, 0, 720, 1280, {{360, 1000}}, true},
        ChangeCase{"turned_at_10ms", kTurn, kUnturn, 10, 720, 1280, {{500, 1100}}, true},
        ChangeCase{"turned_at_20ms", kTurn, kUnturn, 20, 720, 1280, {{203, 901}}, true},
        ChangeCase{"turned_at_30ms", kTurn, kUnturn, 30, 720, 1280, {{650, 1250}}, true},
        ChangeCase{"scale2_while_open", kScale2, kUnscale, -1, 640, 360, {{101, 77}, {637, 358}}, true},
        ChangeCase{"scale2_at_30ms", kScale2, kUnscale, 30, 640, 360, {{555, 111}}, true},
        ChangeCase{"scale1_5_while_open", kScale1_5, kUnscale, -1, 853, 480, {{101, 77}, {850, 478}}, false},
        ChangeCase{"mode4k_while_open", k4k, kMode, -1, 3840, 2160, {{101, 77}, {3000, 2000}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An output turned in the same moment a pick starts, before or after the pick
// has connected: the color printed is the one the turned screen settles on,
// never one of a picture the compositor showed while its clients were still
// drawing for the turn. The output shows a client that draws itself anew only
// 1.2 s after each turn, as a slow client would: well after the overlay has
// settled on what the compositor showed meanwhile. (A redraw that reaches the
// compositor in the very frame the overlay's own first picture does cannot be
// told from it: the compositor reports one box for both.)
TEST_F(PickE2E, APickStartedTogetherWithATurnPicksTheTurnedScreen) {
    const std::string out1 = rig().output_name(1);
    Background slow({Rig::tool("slow_background"), out1, "1200"}, rig().environment());
    ASSERT_TRUE(slow.wait_out("drawn 1920x1080")) << slow.err();
    // Below the unturned output's height: only the turned screen has it.
    const int lx = 817, ly = 1285;
    Image ref;
    {
        auto turn = scoped_transform(rig(), out1, "90");
        ASSERT_TRUE(turn.ok()) << turn.result().describe();
        ASSERT_TRUE(slow.wait_out("drawn 1080x1920")) << slow.out();
        ref = settled(out1);
    }
    ASSERT_EQ(ref.width, 1080);
    ASSERT_TRUE(slow.wait_out("drawn 1920x1080", 2)) << slow.out();
    const std::string want = fmt::format("{},{}\t{}\n", lx, ly, html(ref.at(lx, ly)));
    for (size_t i = 0; i < 20; ++i) {
        // Away from the output that turns, so that no capture of it shows the pointer.
        ASSERT_TRUE(input_->move_abs(1920 + 600, 600));
        std::this_thread::sleep_for(300ms);
        std::optional<ScopedSway> turn;
        std::thread turner([&] {
            turn.emplace(rig(), std::vector<std::string>{"output", out1, "transform", "90"},
                         std::vector<std::string>{"output", out1, "transform", "normal"});
        });
        ZoltRun run(rig(), {"--pick", "-v", "--with-coords"}, env());
        turner.join();
        ASSERT_TRUE(turn->ok()) << turn->result().describe();
        ASSERT_TRUE(run.wait_for("COLD/full")) << "the overlay never painted\n" << run.err();
        // Once the client has drawn for the turn, a moment for the overlay to
        // follow; the pointer stays off the turning output meanwhile.
        ASSERT_TRUE(slow.wait_out("drawn 1080x1920", i + 2)) << slow.out();
        run.wait_for(": captured again", 5s, run.err().size());
        EXPECT_TRUE(point_at(run, lx, ly, lx, ly)) << "run " << i << "\n" << run.err();
        ASSERT_TRUE(input_->click("left"));
        auto done = run.finish();
        EXPECT_EQ(done.code, 0) << done.err;
        ASSERT_EQ(done.out, want) << "run " << i << "\n" << done.err;
        turn.reset();
        ASSERT_TRUE(slow.wait_out("drawn 1920x1080", i + 3)) << slow.out();
    }
}

TEST_F(PickE2E, APickStashedBeforeAnOutputChangeKeepsItsPlace) {
    auto bg2 = patterned(2);
    const std::string out2 = rig().output_name(2);
    const Image before = settled(out2);
    ASSERT_EQ(before.width, 1280);
    auto run = start(1920 + 1001, 601, {"--with-coords"});
    ASSERT_TRUE(input_->click("middle"));
    ASSERT_TRUE(input_->move_abs(500, 500));
    std::this_thread::sleep_for(200ms);
    ScopedSway scale(rig(), {"output", out2, "scale", "2"}, {"output", out2, "scale", "1"});
    ASSERT_TRUE(scale.ok()) << scale.result().describe();
    run->wait_for("changed: captured again", 5s);
    EXPECT_TRUE(point_at(*run, 1920 + 333, 222, 333, 222));
    ASSERT_TRUE(input_->click("left"));
    auto done = run->finish();
    const Image after = settled(out2);
    ASSERT_EQ(after.width, 1280);
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, fmt::format("2921,601\t{}\n2253,222\t{}\n", html(before.at(1001, 601)),
                                    html(after.at(666, 444))))
        << done.err;
}

TEST_F(PickE2E, ADaemonPickFollowsAnOutputTurnedWhileOpen) {
    // The daemon's overlay opened by SIGUSR1 follows the turn; its next one
    // opens on the turned output as it is.
    auto bg2 = patterned(2);
    const std::string out2 = rig().output_name(2);
    const auto at = rig().output_geometry(2);
    ZoltRun run(rig(), {}, env());
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    std::optional<ScopedSway> turn;
    for (const auto& [lx, ly] : {std::pair{360, 1000}, std::pair{611, 1203}}) {
        ASSERT_TRUE(input_->move_abs(500, 500));
        std::this_thread::sleep_for(300ms);
        const size_t mark = run.err().size();
        ASSERT_TRUE(run.signal(SIGUSR1));
        ASSERT_TRUE(run.wait_for("COLD/full", 10s, mark)) << run.err();
        if (!turn) {
            ASSERT_TRUE(enter_overlay(*input_, run, 500, 500, mark)) << run.err();
            std::this_thread::sleep_for(200ms);
            turn.emplace(rig(), std::vector<std::string>{"output", out2, "transform", "90"},
                         std::vector<std::string>{"output", out2, "transform", "normal"});
            ASSERT_TRUE(turn->ok()) << turn->result().describe();
            run.wait_for("changed: captured again", 5s, mark);
        }
        EXPECT_TRUE(point_at(run, at.x + lx, at.y + ly, lx, ly)) << lx << "," << ly;
        ASSERT_TRUE(input_->click("left"));
        ASSERT_TRUE(run.wait_for("History updated", 10s, mark)) << run.err();
        const Image ref = settled(out2);
        ASSERT_EQ(ref.width, 720);
        const std::string log = run.err().substr(mark);
        EXPECT_NE(log.find(fmt::format("({}, {})", at.x + lx, at.y + ly)), std::string::npos) << log;
        EXPECT_NE(log.find("\x1b[1m" + html(ref.at(lx, ly))), std::string::npos)
            << html(ref.at(lx, ly)) << "\n"
            << log;
    }
}

// Changes an output's scale between 1 and 1.5 every 0.1 s on a thread of its
// own until it goes, and leaves it at 1. At 1.5 the output shows its picture
// resampled: no capture of it holds still meanwhile.
class ScaleFlipper {
  public:
    ScaleFlipper(const Rig& rig, std::string output)
        : rig_(rig), output_(std::move(output)), thread_([this] {
              for (int i = 0; !stop_; ++i) {
                  rig_.swaymsg({"output", output_, "scale", i % 2 ? "1" : "1.5"});
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~ScaleFlipper() { stop(); }
    ScaleFlipper(const ScaleFlipper&) = delete;
    ScaleFlipper& operator=(const ScaleFlipper&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        EXPECT_TRUE(rig_.swaymsg({"output", output_, "scale", "1"}).ok());
    }

  private:
    const Rig& rig_;
    std::string output_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it starts once the rest is there
};

std::string in_ms(std::chrono::steady_clock::duration d) {
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// While another output changes its scale every 0.1 s under an open pick (each
// change captures it again, and its picture never holds still), Escape and a
// click on the output that holds still act as at any other time: well within
// half a second of the compositor having them, where a loop that waits for
// each capture takes seconds.
TEST_F(PickE2E, EscapeAndAClickActAtOnceWhileAnOutputKeepsChanging) {
    auto bg2 = patterned(2);
    const std::string out2 = rig().output_name(2);
    // The pick ends with its click, without an animation after it.
    home_->write(home_->config_file(), "[physics]\nblink_effect = \"none\"\n");
    struct Case {
        const char* how;
        int code;
        std::string out;
    };
    for (const Case& c :
         {Case{"key Escape", 130, ""}, Case{"click left", 0, html(rig().output_color(1)) + "\n"}}) {
        auto run = start(700, 400);
        ScaleFlipper changing(rig(), out2);
        // Several changes in: the output is being captured again.
        std::this_thread::sleep_for(700ms);
        ASSERT_TRUE(input_->command(c.how));
        const auto sent = std::chrono::steady_clock::now();
        auto done = run->finish();
        const auto took = std::chrono::steady_clock::now() - sent;
        changing.stop();
        EXPECT_EQ(done.code, c.code) << c.how << "\n";
        EXPECT_EQ(done.out, c.out) << c.how;
        EXPECT_LT(took, 500ms) << c.how << " took " << in_ms(took);
        std::this_thread::sleep_for(300ms);
    }
}

// The daemon's overlay likewise: Escape ends it at once while an output keeps
// changing, the capture left running is let go, and the next overlay opens on
// the output as it is and picks there.
TEST_F(PickE2E, ADaemonOverlayEndsAtOnceWhileAnOutputKeepsChanging) {
    auto bg2 = patterned(2);
    const std::string out2 = rig().output_name(2);
    const auto at = rig().output_geometry(2);
    ZoltRun run(rig(), {}, env());
    ASSERT_TRUE(run.wait_for("System fonts loaded")) << run.err();
    ASSERT_TRUE(input_->move_abs(700, 400));
    std::this_thread::sleep_for(300ms);
    size_t mark = run.err().size();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("COLD/full", 10s, mark)) << run.err();
    ASSERT_TRUE(enter_overlay(*input_, run, 700, 400, mark)) << run.err();
    auto changing = std::make_unique<ScaleFlipper>(rig(), out2);
    std::this_thread::sleep_for(700ms);
    mark = run.err().size();
    ASSERT_TRUE(input_->key("Escape"));
    const auto sent = std::chrono::steady_clock::now();
    const bool cancelled = run.wait_for("Selection cancelled.", 5s, mark);
    const auto took = std::chrono::steady_clock::now() - sent;
    changing.reset();
    ASSERT_TRUE(cancelled) << run.err().substr(mark);
    EXPECT_LT(took, 500ms) << in_ms(took);

    const Image ref = settled(out2);
    ASSERT_EQ(ref.width, 1280);
    ASSERT_TRUE(input_->move_abs(at.x + 333, 222));
    std::this_thread::sleep_for(300ms);
    mark = run.err().size();
    ASSERT_TRUE(run.signal(SIGUSR1));
    ASSERT_TRUE(run.wait_for("COLD/full", 10s, mark)) << run.err().substr(mark);
    ASSERT_TRUE(enter_overlay(*input_, run, at.x + 333, 222, mark)) << run.err().substr(mark);
    ASSERT_TRUE(input_->click("left"));
    ASSERT_TRUE(run.wait_for("History updated", 10s, mark)) << run.err().substr(mark);
    const std::string log = run.err().substr(mark);
    EXPECT_NE(log.find("\x1b[1m" + html(ref.at(333, 222))), std::string::npos)
        << html(ref.at(333, 222)) << "\n"
        << log;
}

TEST_F(PickE2E, EscapeAndRightClickCancelWith130) {
    for (const char* how : {"key Escape", "click right"}) {
        auto run = start(400, 300);
        ASSERT_TRUE(input_->command(how));
        auto done = run->finish();
        EXPECT_EQ(done.code, 130) << how << "\n" << done.err;
        EXPECT_EQ(done.out, "") << how;
        EXPECT_NE(done.err.find("pick cancelled\n"), std::string::npos) << how;
    }
}

// Whatever follows the picking click or key within the pick animation, or queued
// behind it in the same burst of input, neither adds a color nor throws the pick away.
TEST_F(PickE2E, TheClickThatPicksEndsThePick) {
    struct Case {
        const char* name;
        const char* burst;  // one line to the driver: one write to the compositor
    };
    const Case cases[] = {
        {"double click", "click left; click left"},         {"click + Escape", "click left; key Escape"},
        {"click + right click", "click left; click right"}, {"click + Space", "click left; key space"},
        {"Return twice", "key Return; key Return"},
    };
    const std::string want = html(rig().output_color(1)) + "\n";
    for (const char* effect : {"converge", "fireflies", "none"}) {
        home_->write(home_->config_file(), fmt::format("[physics]\nblink_effect = \"{}\"\n", effect));
        for (const auto& c : cases) {
            auto run = start(700, 400);
            ASSERT_TRUE(input_->command(c.burst));
            auto done = run->finish();
            EXPECT_EQ(done.code, 0) << effect << ", " << c.name << "\n" << done.err;
            EXPECT_EQ(done.out, want) << effect << ", " << c.name;
        }
    }
}

// A format named with -f is the pick's from its start: the user removes it from the
// configuration while the overlay is open, clicks, and the color is printed in it. A
// long history makes every load of the configuration take a while, so the overlay
// shows the screen well before the picker has its settings.
TEST_F(PickE2E, TheFormatNamedAtTheStartOutlivesAnEditOfTheConfiguration) {
    std::string history = "colors = [\n";
    for (uint32_t i = 0; i < 300'000; ++i) history += fmt::format("    \"{}\",\n", html(i * 13 + 5));
    home_->write(home_->history_file(), history + "]\n");
    home_->write(home_->config_file(), "[templates.copy]\nmine = \"<{rd}|{G}|{b}>\"\n");
    ASSERT_TRUE(input_->move_abs(700, 400));
    std::this_thread::sleep_for(300ms);  // the capture must not see the pointer
    ZoltRun run(rig(), {"--pick", "-v", "-f", "mine"}, env({"WAYLAND_DEBUG=1"}));
    // The first buffer on an overlay surface: the overlay is on screen.
    ASSERT_TRUE(run.wait_for(".attach(wl_buffer@", 30s)) << run.err().substr(0, 4000);
    home_->write(home_->config_file(), "# mine is gone\n");
    ASSERT_TRUE(run.wait_for("COLD/full", 30s)) << "the overlay never painted";
    ASSERT_TRUE(enter_overlay(*input_, run, 700, 400));
    ASSERT_TRUE(input_->click("left"));
    auto done = run.finish();
    const uint32_t c = rig().output_color(1);
    EXPECT_EQ(done.code, 0) << done.err.substr(done.err.size() - std::min<size_t>(done.err.size(), 2000));
    EXPECT_EQ(done.out, fmt::format("<{}|{:02X}|{:02x}>\n", c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF));
}

// A pick whose history save finds the lock held by a stopped process: the color is
// printed and copied all the same, the save gives up saying why, and the history file
// is not written.
TEST_F(PickE2E, AHistoryLockThatIsNotLetGoStillPrintsAndCopiesThePick) {
    auto stopped = stopped_process();
    ASSERT_TRUE(stopped);
    const std::filesystem::path lock = history_lock_file(home_->history_file());
    const platform::UniqueFd held = hold_history_lock(home_->history_file(), stopped->pid());

    auto run = start(700, 400, {"-c", "--write-history"});
    ASSERT_TRUE(input_->click("left"));
    auto done = run->finish(40s);
    const std::string want = html(rig().output_color(1));
    EXPECT_EQ(done.code, 1) << done.err;
    EXPECT_EQ(done.out, want + "\n");
    EXPECT_NE(done.err.find(fmt::format(
                  "error: cannot save history: Error writing \"{}\": the lock \"{}\" was held by process {} "
                  "(stopped) for 10 s; the file is left as it is\n",
                  home_->history_file().string(), lock.string(), stopped->pid())),
              std::string::npos)
        << done.err;
    auto pasted = rig().run({"wl-paste", "--no-newline"});
    EXPECT_EQ(pasted.out, want) << pasted.describe();
    EXPECT_FALSE(std::filesystem::exists(home_->history_file()));
}

TEST_F(PickE2E, ReturnPicksAndFlagsShapeTheOutput) {
    auto bg1 = patterned(1);
    const Image ref1 = settled(rig().output_name(1));
    {
        auto run = start(640, 360);
        ASSERT_TRUE(input_->key("Return"));
        auto done = run->finish();
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(done.out, html(ref1.at(640, 360)) + "\n");
    }
    {
        // Another format, physical coordinates with the monitor, and a 3x3 average.
        auto run = start(900, 500, {"-f", "rgb", "--physical", "--with-coords", "--average", "3"});
        ASSERT_TRUE(input_->click("left"));
        auto done = run->finish();
        int sum[3] = {0, 0, 0};
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                for (int ch = 0; ch < 3; ++ch)
                    sum[ch] += (ref1.at(900 + dx, 500 + dy) >> (16 - 8 * ch)) & 0xFF;
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(done.out, fmt::format("0:900,500\t{}, {}, {}\n", sum[0] / 9, sum[1] / 9, sum[2] / 9))
            << done.err;
    }
    {
        // The clipboard and history relays, without standard output.
        auto run = start(1200, 800, {"--no-stdout", "-c", "--write-history"});
        ASSERT_TRUE(input_->click("left"));
        auto done = run->finish();
        EXPECT_EQ(done.code, 0) << done.err;
        EXPECT_EQ(done.out, "");
        const std::string want = html(ref1.at(1200, 800));
        auto pasted = rig().run({"wl-paste", "--no-newline"});
        EXPECT_EQ(pasted.out, want);
        EXPECT_NE(read_file(home_->history_file()).find(want), std::string::npos);
    }
}

TEST_F(PickE2E, AFailedCaptureEndsThePickWithAnError) {
    // Without screencopy and without a session bus no tier can capture.
    ZoltRun run(rig(), {"--pick"},
                env({"ZOLT_FORCE_TIER3=1", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}));
    auto done = run.finish(20s);
    EXPECT_EQ(done.code, 1) << done.err;
    EXPECT_NE(done.err.find("Failed to capture screen."), std::string::npos) << done.err;
    EXPECT_EQ(done.out, "");
}

// For each output (by name), whether the overlay's first frame on it was the
// very buffer the compositor copied that output's screen into, read from a
// pick's protocol trace once both surfaces have been painted by the picker.
std::map<std::string, bool> first_frame_is_capture(ZoltRun& run) {
    const auto painted = run.wait_for("COLD/full") ? run.err().find("COLD/full") : std::string::npos;
    EXPECT_NE(painted, std::string::npos) << run.err();
    EXPECT_TRUE(run.wait_for("COLD/full", 10s, painted + 1)) << run.err();
    const std::string err = run.err();
    std::regex name(R"re(wl_output@(\d+)\.name\("([^"]+)"\))re");
    std::regex copy(R"(-> zwlr_screencopy_frame_v1@\d+\.copy\(wl_buffer@(\d+)\))");
    std::regex destroyed(R"(-> wl_buffer@(\d+)\.destroy\(\))");
    std::regex layer(
        R"(-> zwlr_layer_shell_v1@\d+\.get_layer_surface\(new id zwlr_layer_surface_v1@\d+, wl_surface@(\d+), wl_output@(\d+),)");
    std::regex attach(R"(-> wl_surface@(\d+)\.attach\(wl_buffer@(\d+), 0, 0\))");
    std::set<std::string> captured;
    std::map<std::string, std::string> names, output_of;
    std::map<std::string, bool> shown;  // by surface
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, name)) {
            names.emplace(m[1], m[2]);
        } else if (std::regex_search(l, m, copy)) {
            captured.insert(m[1]);
        } else if (std::regex_search(l, m, destroyed)) {
            captured.erase(m[1]);
        } else if (std::regex_search(l, m, layer)) {
            output_of[m[1]] = m[2];
        } else if (std::regex_search(l, m, attach) && output_of.contains(m[1])) {
            shown.emplace(m[1], captured.contains(m[2]));
        }
    }
    std::map<std::string, bool> by_output;
    for (const auto& [surface, capture] : shown) by_output[names[output_of[surface]]] = capture;
    return by_output;
}

// How many screencopy frames the trace asks for, by output name.
std::map<std::string, int> copies_by_output(const std::string& err) {
    std::regex name(R"re(wl_output@(\d+)\.name\("([^"]+)"\))re");
    std::regex frame(
        R"(-> zwlr_screencopy_manager_v1@\d+\.capture_output\(new id [^,]+, \d+, wl_output@(\d+)\))");
    std::map<std::string, std::string> names;
    std::map<std::string, int> by_id;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (std::regex_search(l, m, name))
            names.emplace(m[1], m[2]);
        else if (std::regex_search(l, m, frame))
            ++by_id[m[1]];
    }
    std::map<std::string, int> out;
    for (const auto& [id, n] : by_id) out[names[id]] = n;
    return out;
}

TEST_F(PickE2E, EveryOutputIsCopiedOnceAndItsFirstFrameIsThePickersBuffer) {
    // A second copy of the same frame costs the compositor as long as the
    // first: each output is copied once, and the picker paints its first frame
    // into a buffer of its own that got the captured screen, never into the
    // buffer the compositor filled (that one is the tile).
    ZoltRun run(rig(), {"--pick", "-v"}, env({"WAYLAND_DEBUG=1"}));
    const std::map<std::string, bool> want{{rig().output_name(1), false}, {rig().output_name(2), false}};
    EXPECT_EQ(first_frame_is_capture(run), want) << run.err();
    const std::map<std::string, int> once{{rig().output_name(1), 1}, {rig().output_name(2), 1}};
    EXPECT_EQ(copies_by_output(run.err()), once) << run.err();
}

TEST_F(PickE2E, ARotatedOutputsFirstFrameIsThePickersOwn) {
    // A turned output's buffer is in the panel's orientation: painted on as it
    // is, it would lie on its side. That output's first frame is painted from its tile.
    const std::string out2 = rig().output_name(2);
    ScopedSway turn(rig(), {"output", out2, "transform", "90"}, {"output", out2, "transform", "normal"});
    ASSERT_TRUE(turn.ok()) << turn.result().describe();
    ZoltRun run(rig(), {"--pick", "-v"}, env({"WAYLAND_DEBUG=1"}));
    const std::map<std::string, bool> want{{rig().output_name(1), false}, {out2, false}};
    EXPECT_EQ(first_frame_is_capture(run), want) << run.err();
}

TEST_F(PickE2E, AutoCancelEndsAnIdlePick) {
    home_->write(home_->config_file(), "[system]\nauto_cancel = 1\n");
    auto run = start(300, 300);
    auto done = run->finish(20s);
    EXPECT_EQ(done.code, 130) << done.err;
}

TEST_F(PickE2E, DamageTraceShowsAColdOpenThenRepairsOnly) {
    auto run = start(500, 500);
    // The trace follows the first four paints after the pointer comes to an
    // output. The surfaces show the capture before the picker's first frame, so
    // the pointer can enter before any of the picker's buffers exists, and those
    // four paints may all be whole ones; after a visit to the other output the
    // next four are traced again.
    bool repaired = false;
    for (int round = 0; round < 5 && !repaired; ++round) {
        if (round > 0) {
            ASSERT_TRUE(input_->move_abs(2200, 300));
            ASSERT_TRUE(input_->move_abs(500, 500));
        }
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(input_->move_abs(510 + 13 * i, 505 + 7 * i));
        repaired = run->wait_for("warm/partial", 2s);
    }
    ASSERT_TRUE(repaired) << run->err();
    ASSERT_TRUE(input_->key("Escape"));
    auto done = run->finish();
    EXPECT_EQ(done.code, 130);
    // Every partial paint sends only rectangles inside the buffer, never the whole of it.
    std::regex line(
        R"(tile=0 buf=1920x1080 (COLD/full|warm/partial) per-rect rects=\[.*\] → damage=\[(.*)\])");
    int cold = 0, warm = 0;
    size_t pos = 0;
    while (pos < done.err.size()) {
        size_t end = done.err.find('\n', pos);
        if (end == std::string::npos) end = done.err.size();
        const std::string l = done.err.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        if (m[1] == "COLD/full") {
            ++cold;
            EXPECT_EQ(m[2], "(0, 0, 1920, 1080)") << l;
        } else {
            ++warm;
            EXPECT_EQ(m[2].str().find("(0, 0, 1920, 1080)"), std::string::npos) << l;
        }
    }
    EXPECT_GE(cold, 1) << done.err;
    EXPECT_GE(warm, 1) << done.err;
}

}  // namespace
}  // namespace zolt::test

// `zolt --pick` on the rig's sway, driven by the virtual pointer and keyboard:
// the color under the pointer on each output, at scales 1, 1.5 and 2 and on a
// rotated output, checked against the output's own pixels on backgrounds where
// neighbouring pixels differ; cancelling; a pick that ends at its click; decks;
// flags and relays; the damage trace.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "platform/spawn.hpp"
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

TEST_F(PickE2E, TheFirstFrameOnEveryOutputIsPaintedInTheBufferTheCompositorFilled) {
    // Each overlay surface's first frame is the picker's, painted into the very
    // buffer the compositor copied its output's screen into: the captured
    // screen, whole, with no copy of ours in between.
    ZoltRun run(rig(), {"--pick", "-v"}, env({"WAYLAND_DEBUG=1"}));
    const std::map<std::string, bool> want{{rig().output_name(1), true}, {rig().output_name(2), true}};
    EXPECT_EQ(first_frame_is_capture(run), want) << run.err();
}

TEST_F(PickE2E, ARotatedOutputsFirstFrameIsThePickersOwn) {
    // A turned output's buffer is in the panel's orientation: painted on as it
    // is, it would lie on its side. That output's first frame is copied from its tile.
    const std::string out2 = rig().output_name(2);
    ScopedSway turn(rig(), {"output", out2, "transform", "90"}, {"output", out2, "transform", "normal"});
    ASSERT_TRUE(turn.ok()) << turn.result().describe();
    ZoltRun run(rig(), {"--pick", "-v"}, env({"WAYLAND_DEBUG=1"}));
    const std::map<std::string, bool> want{{rig().output_name(1), true}, {out2, false}};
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

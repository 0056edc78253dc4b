// The probe's window capture against the rig's sway: for a table of points
// (logical and per-monitor, at output edges and beyond them), averaging boxes
// that cross the outputs' edges, scales and transforms, every sample read from
// the captured windows must equal the sample of the whole capture.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/wayland/state.hpp"
#include "core/capture/capture.hpp"
#include "core/capture/window.hpp"
#include "core/capture/wlr.hpp"
#include "support/png_writer.hpp"
#include "support/process.hpp"
#include "support/rig.hpp"
#include "support/temp_home.hpp"
#include "support/wayland_client.hpp"

namespace zolt::test {
namespace {

using core::capture::PhysicalCanvas;
using core::capture::ProbePoint;
using core::capture::WindowCanvas;

// Paints output 2 with a picture whose pixels all differ, so a sample read even one pixel off
// shows as another color. One test checks the capture library directly and lets
// expect_windows_equal_whole do the comparing; the other runs the zolt binary and compares its
// printed colors with samples computed here. Both take a full capture as the reference, do the
// work under test, then take a second full capture. Results count only if output 2's pixels are
// the same in both; otherwise they are dropped and a new attempt starts, five at most. Background,
// scale and transform changes are held by scoped objects, so each must outlive the captures that
// depend on it.
class RegionCaptureE2E : public RigTest {
  protected:
    // A background in which every pixel of the 1280 x 720 picture has a color of its own.
    std::string unique_pixels_file() {
        // The colors cannot repeat: the index y * 1280 + x stays below 921600, which fits in 24
        // bits, and multiplying by an odd number modulo 2^24 maps different indexes to different
        // values. Wrapping of the 32-bit product leaves the low 24 bits right. Pixels 0, 1 and 2
        // of the top row become 000000, 9E3779 and 3C6EF2.
        return write_rgb_png_file(
            rig().get("XDG_RUNTIME_DIR") + "/region-e2e", "unique.png", 1280, 720,
            [](uint32_t x, uint32_t y) { return (y * 1280 + x) * 0x9E3779u & 0xFFFFFF; });
    }

    // The points of the table: around output 2's corners and its edge with
    // output 1, in logical and per-monitor form, inside and just outside.
    std::vector<ProbePoint> table(const PhysicalCanvas& whole) const {
        const Geometry g1 = rig().output_geometry(1);
        std::vector<ProbePoint> points;
        const auto& t2 = whole.tiles.at(1);
        // Both are exclusive here: with x 1920 and a logical width of 1280, right is 3200, the
        // first column past the output, and right - 1 is the last one on it.
        const int32_t right = t2.x + t2.logical_width, bottom = t2.y + t2.logical_height;
        // 56 points. The last row, g1.height - 1, lies below output 2 whenever output 1 is the
        // taller one, so it covers the part of the layout beside output 1 that no output fills.
        for (int32_t x : {t2.x - 2, t2.x - 1, t2.x, t2.x + 1, t2.x + 7, right - 2, right - 1, right})
            for (int32_t y : {t2.y - 1, t2.y, t2.y + 3, bottom - 2, bottom - 1, bottom, g1.height - 1})
                points.push_back({true, 0, x, y});
        // Per-monitor points count in the tile's own pixels, not in logical units, so at scale 2
        // these limits are twice the logical ones. Tile numbers start at 0: tile 1 is output 2.
        const auto w = static_cast<int32_t>(t2.width), h = static_cast<int32_t>(t2.height);
        for (int32_t x : {-1, 0, 1, 5, w / 2 + 1, w - 2, w - 1, w})
            for (int32_t y : {-1, 0, 3, h - 1, h}) points.push_back({false, 1, x, y});
        points.push_back({false, 0, g1.width - 1, 0});
        points.push_back({false, 2, 0, 0});  // no such monitor
        return points;
    }

    // Whole capture, window capture per point and per batch, whole capture again:
    // the two whole captures must agree (else the screen moved and it is tried again).
    void expect_windows_equal_whole(const std::string& what) {
        SCOPED_TRACE(what);
        for (int attempt = 0; attempt < 5; ++attempt) {
            Client client(rig());
            // A fatal assertion leaves only this helper, not the test that called it, so the
            // caller goes on to its next transform or scale.
            ASSERT_TRUE(client.ok());
            const auto outputs = client.state->collect_output_meta();
            const auto wlr = client.state->wlr_context();
            ASSERT_TRUE(wlr);
            auto before = core::capture::capture_all_outputs(outputs, wlr, nullptr);
            ASSERT_TRUE(before) << before.error().message;
            // Has to come before table(), which reads the second tile.
            ASSERT_EQ(before->tiles.size(), 2u);
            const auto points = table(*before);
            // One cache serves all radii, batches and single captures of an attempt, so requests
            // of different sizes follow each other through it. Declared after the client and its
            // context, it is destroyed before them.
            core::capture::wlr::ShmCache cache;
            std::vector<std::string> differences;
            for (int32_t radius : {0, 1, 4}) {
                auto batch = core::capture::wlr::capture_windows(*wlr, outputs, points, radius, &cache);
                ASSERT_TRUE(batch) << batch.error().message;
                for (std::size_t i = 0; i < points.size(); ++i) {
                    const ProbePoint& p = points[i];
                    // The reference may be empty for a point off the outputs. Two empty samples
                    // compare equal, so the window capture has to report no color in the same
                    // places.
                    const auto want = p.logical ? before->sample_vector(p.x, p.y, radius).front()
                                                : before->sample_in_tile_average(p.tile, p.x, p.y, radius);
                    // Every fourth point also alone, as --realtime captures it.
                    std::optional<WindowCanvas> alone;
                    // The table has 98 points, so indexes 0, 4 and so on up to 96 give 25 single
                    // captures per radius. The point on the missing monitor is index 97 and is
                    // tried only in the batch.
                    if (i % 4 == 0) {
                        auto one = core::capture::wlr::capture_windows(*wlr, outputs, {p}, radius, &cache);
                        ASSERT_TRUE(one) << one.error().message;
                        // Moved out because the result ends with this block, while the canvas is
                        // still sampled below.
                        alone = std::move(*one);
                    }
                    for (const WindowCanvas* c : {&*batch, alone ? &*alone : nullptr}) {
                        if (c == nullptr) continue;
                        const auto got = c->sample(p, radius);
                        // Mismatches are collected, not asserted, since it is not yet known
                        // whether the screen held still. A missing sample is printed as 00DEAD.
                        if (got != want)
                            differences.push_back(fmt::format("{} {} {},{} r{}: window {:06X}, whole {:06X}",
                                                              p.logical ? "logical" : "tile", p.tile, p.x,
                                                              p.y, radius, got.value_or(0xDEAD) & 0xFFFFFF,
                                                              want.value_or(0xDEAD) & 0xFFFFFF));
                    }
                }
            }
            auto after = core::capture::capture_all_outputs(outputs, wlr, nullptr);
            ASSERT_TRUE(after) << after.error().message;
            // The size check comes first so that tiles[1] exists. Continuing throws away this
            // attempt's differences, which a redraw could have caused.
            if (after->tiles.size() != 2 || after->tiles[1].pixels != before->tiles[1].pixels) continue;
            EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
            return;
        }
        FAIL() << "the outputs never held still";
    }
};

// The command line in every coordinate form: logical points, per-monitor
// points, and --phys (which renders the logical answer as per-monitor
// coordinates), with --avg boxes over output 2's edges at scale 2 and a turn.
TEST_F(RegionCaptureE2E, CommandLineAnswersAsTheWholeCaptureDoes) {
    const std::string out2 = rig().output_name(2);
    const auto color = fmt::format("#{:06X}", rig().output_color(2));
    ScopedSway bg(rig(), {"output", out2, "bg", unique_pixels_file(), "stretch"},
                  {"output", out2, "bg", color, "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    auto sc = scoped_scale(rig(), out2, "2");
    ASSERT_TRUE(sc.ok()) << sc.result().describe();
    auto turn = scoped_transform(rig(), out2, "flipped-90");
    ASSERT_TRUE(turn.ok()) << turn.result().describe();
    TempHome home(rig().get("RIG_DIR") + "/region-e2e-home");
    for (int attempt = 0; attempt < 5; ++attempt) {
        Client client(rig());
        ASSERT_TRUE(client.ok());
        auto whole = core::capture::capture_all_outputs(client.state->collect_output_meta(),
                                                        client.state->wlr_context(), nullptr);
        ASSERT_TRUE(whole) << whole.error().message;
        ASSERT_EQ(whole->tiles.size(), 2u);
        const auto& t2 = whole->tiles[1];
        // Inclusive here, unlike in table(): x 1920 with a logical width of 360 gives 2279, the
        // last column on the output.
        const int32_t right = t2.x + t2.logical_width - 1, bottom = t2.y + t2.logical_height - 1;
        const auto w = static_cast<int32_t>(t2.width), h = static_cast<int32_t>(t2.height);
        // Every point here must lie on an output, because a sample without a color fails the test
        // below.
        const std::vector<ProbePoint> points = {
            {true, 0, t2.x, 0}, {true, 0, t2.x - 1, 5},   {true, 0, right, bottom}, {true, 0, t2.x + 17, 29},
            {false, 1, 0, 0},   {false, 1, w - 1, h - 1}, {false, 1, w / 2, 3},     {false, 0, 4, 4}};
        for (const char* avg : {"1", "4", "9"}) {
            // Integer division turns the sizes 1, 4 and 9 into radii 0, 2 and 4.
            const int32_t radius = std::atoi(avg) / 2;
            std::string arg, want, tiles_arg, phys_want, lines;
            for (const ProbePoint& p : points) {
                // A per-monitor point carries its tile number, as in 1:0,0, and a logical one is
                // bare, as in 1920,0.
                const std::string text =
                    fmt::format("{}{},{}", p.logical ? "" : fmt::format("{}:", p.tile), p.x, p.y);
                arg += (arg.empty() ? "" : ";") + text;
                lines += text + "\n";
                const auto px = p.logical ? whole->sample_vector(p.x, p.y, radius).front()
                                          : whole->sample_in_tile_average(p.tile, p.x, p.y, radius);
                ASSERT_TRUE(px) << text;
                want += fmt::format("#{:06X}\n", *px & 0xFFFFFF);
                // The --physical run gets only these points, four of the eight, so its expected
                // output is built apart, in the same order.
                if (!p.logical) {
                    tiles_arg += (tiles_arg.empty() ? "" : ";") + text;
                    phys_want += fmt::format("#{:06X}\n", *px & 0xFFFFFF);
                }
            }
            RunOptions o;
            o.extra_env = home.env_list();
            auto r = rig().run({zolt_binary(), "--pixels", arg, "--avg", avg, "-f", "html"}, o);
            ASSERT_TRUE(r.ok()) << r.describe();
            // --phys: only per-monitor points (bare ones are ambiguous on two monitors).
            auto phys = rig().run(
                {zolt_binary(), "--pixels", tiles_arg, "--avg", avg, "--physical", "-f", "html"}, o);
            ASSERT_TRUE(phys.ok()) << phys.describe();
            // One capture per line, on one connection.
            RunOptions in = o;
            // A copy, so the options of the other runs keep no input.
            in.input = lines;
            auto stream = rig().run({zolt_binary(), "--stdin", "--realtime", "--avg", avg, "-f", "html"}, in);
            ASSERT_TRUE(stream.ok()) << stream.describe();
            // Taken after all three runs and before their output is judged, so a redraw during any
            // of them leads to a new attempt, not to a failed comparison.
            auto again = core::capture::capture_all_outputs(client.state->collect_output_meta(),
                                                            client.state->wlr_context(), nullptr);
            ASSERT_TRUE(again);
            // Leaves only the loop over sizes; the next attempt starts again at size 1 with a new
            // reference.
            if (again->tiles.size() != 2 || again->tiles[1].pixels != t2.pixels) break;  // the screen moved
            EXPECT_EQ(r.out, want) << "--avg " << avg;
            EXPECT_EQ(phys.out, phys_want) << "--avg " << avg << " --physical";
            EXPECT_EQ(stream.out, want) << "--avg " << avg << " --stdin --realtime";
            // The last size: the test ends here once all three were compared against one unmoved
            // reference. The string_view makes this a comparison of text, not of pointers.
            if (std::string_view(avg) == "9") return;
        }
    }
    FAIL() << "the outputs never held still";
}

TEST_F(RegionCaptureE2E, WindowsEqualTheWholeCaptureAcrossScalesAndTransforms) {
    const std::string out2 = rig().output_name(2);
    const auto color = fmt::format("#{:06X}", rig().output_color(2));
    ScopedSway bg(rig(), {"output", out2, "bg", unique_pixels_file(), "stretch"},
                  {"output", out2, "bg", color, "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    // The background client redraws a moment after the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* t :
         {"normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"}) {
        // Undone at the end of each pass, before the next transform is set.
        auto turn = scoped_transform(rig(), out2, t);
        ASSERT_TRUE(turn.ok()) << turn.result().describe();
        expect_windows_equal_whole(fmt::format("transform {}", t));
    }
    // 1280 x 720 divides evenly at scale 2, into 640 x 360, but 1280 / 1.5 and 1280 / 3 are not
    // whole, so there logical and pixel edges do not line up exactly.
    for (const char* scale : {"2", "1.5", "3"}) {
        auto sc = scoped_scale(rig(), out2, scale);
        ASSERT_TRUE(sc.ok()) << sc.result().describe();
        expect_windows_equal_whole(fmt::format("scale {}", scale));
        // Added only after the scale was checked alone; destroyed before sc, so the turn is undone
        // first and the scale after it.
        auto turn = scoped_transform(rig(), out2, "90");
        ASSERT_TRUE(turn.ok()) << turn.result().describe();
        expect_windows_equal_whole(fmt::format("scale {} transform 90", scale));
    }
}

}  // namespace
}  // namespace zolt::test

// Screen capture against the rig's sway and Xvfb: every screencopy tile must equal
// grim's picture of its output, whatever the output's scale and transform; the
// X11 root capture must equal ImageMagick's picture of the root window.

#include "core/capture/capture.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "connectors/wayland/state.hpp"
#include "connectors/x11/root_capture.hpp"
#include "core/capture/tiers.hpp"
#include "core/capture/wlr.hpp"
#include "support/png_writer.hpp"
#include "support/rig.hpp"
#include "support/wayland_client.hpp"

namespace zolt::test {
namespace {

using core::capture::MonitorTile;
using core::capture::OutputMeta;
using core::capture::PhysicalCanvas;
using testing::HasSubstr;

const MonitorTile* find_tile(const PhysicalCanvas& canvas, const std::string& name) {
    for (const auto& t : canvas.tiles) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// grim's picture of one whole output, once two pictures in a row agree (sway
// and its background client redraw a moment after a change).
// A patterned output is settled only once its picture is not uniform (the
// compositor shows a plain grey while its background client restarts).
Result<Image> settled_grim(const Rig& rig, const std::string& output, int width, int height) {
    auto uniform = [](const Image& img) {
        return std::all_of(img.pixels.begin(), img.pixels.end(),
                           [&](uint32_t p) { return p == img.pixels[0]; });
    };
    std::optional<Image> last;
    for (int i = 0; i < 40; ++i) {
        auto r = rig.run({"grim", "-o", output, "-t", "ppm", "-"});
        if (r.ok()) {
            auto img = decode_ppm(r.out);
            if (img && img->width == width && img->height == height && !uniform(*img)) {
                if (last && last->pixels == img->pixels) return *img;
                last = std::move(*img);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("grim never showed a settled {}x{} picture of {}", width, height, output);
}

std::string describe_difference(const MonitorTile& tile, const Image& ref) {
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < ref.pixels.size(); ++i) {
        if ((tile.pixels[i] & 0xFFFFFF) != ref.pixels[i]) {
            if (differ++ == 0) first = i;
        }
    }
    if (differ == 0) return "";
    return fmt::format("{} pixels differ; first at ({}, {}): tile {:06X}, grim {:06X}", differ,
                       first % static_cast<std::size_t>(ref.width),
                       first / static_cast<std::size_t>(ref.width), tile.pixels[first] & 0xFFFFFF,
                       ref.pixels[first]);
}

class CaptureE2E : public RigTest {
  protected:
    void SetUp() override {
        RigTest::SetUp();
        unsetenv("ZOLT_FORCE_TIER3");
        // A background change of an earlier test may still be on its way.
        for (int n : {1, 2}) {
            const Geometry g = rig().output_geometry(n);
            for (int i = 0; i < 40; ++i) {
                auto px = rig().grim_pixel(g.x + g.width / 2, g.y + g.height / 2);
                if (px && *px == rig().output_color(n)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    // A picture in which every pixel of a 1280 x 720 output differs from its
    // mirror images, so a wrong turn or flip cannot go unnoticed.
    // Kept in the rig user's runtime folder: the background client runs as that user
    // and may not be able to enter the checkout (a private temporary folder, say).
    std::string pattern_file() {
        return write_rgb_png_file(rig().get("XDG_RUNTIME_DIR") + "/capture-e2e", "pattern.png", 1280, 720,
                                  [](uint32_t x, uint32_t y) {
                                      const uint32_t b =
                                          (x < 640 ? 0x40 : 0) | (y < 360 ? 0x80 : 0) | (x / 40 % 2) * 8;
                                      return (x * 255 / 1279) << 16 | (y * 255 / 719) << 8 | b;
                                  });
    }

    // Captures every output and checks the patterned output `name`'s tile
    // against grim's pictures taken just before and just after it.
    void expect_tile_equals_grim(const std::string& name, int width, int height) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto before = settled_grim(rig(), name, width, height);
            ASSERT_TRUE(before) << before.error().message;
            Client client(rig());
            ASSERT_TRUE(client.ok());
            auto canvas = core::capture::capture_all_outputs(client.state->collect_output_meta(),
                                                             client.state->wlr_context(), nullptr);
            ASSERT_TRUE(canvas) << canvas.error().message;
            auto after = settled_grim(rig(), name, width, height);
            ASSERT_TRUE(after) << after.error().message;
            if (before->pixels != after->pixels) continue;  // the screen changed meanwhile
            const MonitorTile* tile = find_tile(*canvas, name);
            ASSERT_NE(tile, nullptr);
            ASSERT_EQ(tile->width, static_cast<uint32_t>(width));
            ASSERT_EQ(tile->height, static_cast<uint32_t>(height));
            EXPECT_EQ(describe_difference(*tile, *before), "");
            return;
        }
        FAIL() << "the output never held still";
    }
};

TEST_F(CaptureE2E, EveryTransformGivesGrimsPicture) {
    const std::string out2 = rig().output_name(2);
    const auto color = fmt::format("#{:06X}", rig().output_color(2));
    ScopedSway bg(rig(), {"output", out2, "bg", pattern_file(), "stretch"},
                  {"output", out2, "bg", color, "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    for (const char* t :
         {"normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"}) {
        SCOPED_TRACE(t);
        auto turn = scoped_transform(rig(), out2, t);
        ASSERT_TRUE(turn.ok()) << turn.result().describe();
        const bool swap = std::string_view(t).find("90") != std::string_view::npos ||
                          std::string_view(t).find("270") != std::string_view::npos;
        expect_tile_equals_grim(out2, swap ? 720 : 1280, swap ? 1280 : 720);
    }
}

TEST_F(CaptureE2E, EveryScaleGivesGrimsPictureAndTheLogicalGeometry) {
    const std::string out2 = rig().output_name(2);
    const auto color = fmt::format("#{:06X}", rig().output_color(2));
    ScopedSway bg(rig(), {"output", out2, "bg", pattern_file(), "stretch"},
                  {"output", out2, "bg", color, "solid_color"});
    ASSERT_TRUE(bg.ok()) << bg.result().describe();
    // 1200 x 720 divides evenly by 1.5, so grim's picture of the output is its buffer.
    ScopedSway mode(rig(), {"output", out2, "mode", "1200x720"}, {"output", out2, "mode", "1280x720"});
    ASSERT_TRUE(mode.ok()) << mode.result().describe();
    struct Case {
        const char* scale;
        int logical_w, logical_h;
    };
    for (auto [scale, lw, lh] : {Case{"1", 1200, 720}, Case{"2", 600, 360}, Case{"1.5", 800, 480}}) {
        SCOPED_TRACE(scale);
        auto sc = scoped_scale(rig(), out2, scale);
        ASSERT_TRUE(sc.ok()) << sc.result().describe();
        expect_tile_equals_grim(out2, 1200, 720);

        Client client(rig());
        ASSERT_TRUE(client.ok());
        auto canvas = core::capture::capture_all_outputs(client.state->collect_output_meta(),
                                                         client.state->wlr_context(), nullptr);
        ASSERT_TRUE(canvas);
        const MonitorTile* tile = find_tile(*canvas, out2);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->logical_width, lw);
        EXPECT_EQ(tile->logical_height, lh);
        EXPECT_DOUBLE_EQ(tile->scale, 1200.0 / lw);
        // The right neighbour of output 1 starts where output 1 ends.
        EXPECT_EQ(tile->x, rig().output_geometry(1).width);
    }
}

TEST_F(CaptureE2E, BothOutputsAreCapturedAtTheSameTime) {
    Client client(rig());
    ASSERT_TRUE(client.ok());
    const auto metas = client.state->collect_output_meta();
    ASSERT_EQ(metas.size(), 2u);

    // Each capture thread waits until both have started before it captures:
    // captures run one after another would leave the first waiting in vain.
    std::atomic<int> started{0};
    std::atomic<bool> overlapped{true};
    core::capture::TierBackends backends = core::capture::default_backends();
    backends.wlr_output = [&](const core::capture::WlrContext& ctx, const OutputMeta& meta) {
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (started.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (started.load() < 2) overlapped = false;
        return core::capture::wlr::capture_output_tile(ctx, meta);
    };
    auto canvas = core::capture::capture_with(metas, client.state->wlr_context(), nullptr, backends);
    ASSERT_TRUE(canvas) << canvas.error().message;
    EXPECT_TRUE(overlapped);
    ASSERT_EQ(canvas->tiles.size(), 2u);
    for (int n : {1, 2}) {
        const auto& tile = canvas->tiles[static_cast<std::size_t>(n - 1)];
        const Geometry g = rig().output_geometry(n);
        EXPECT_EQ(tile.name, rig().output_name(n));
        EXPECT_EQ(tile.output, metas[static_cast<std::size_t>(n - 1)].output);
        EXPECT_EQ(tile.x, g.x);
        EXPECT_EQ(tile.width, static_cast<uint32_t>(g.width));
        EXPECT_EQ(tile.pixels[tile.pixels.size() / 2] & 0xFFFFFF, rig().output_color(n));
    }
    // Sampling by desktop point reads each output's own color.
    EXPECT_EQ(canvas->sample_vector(rig().output_geometry(2).x + 5, 5, 0)[0].value_or(0) & 0xFFFFFF,
              rig().output_color(2));
}

TEST_F(CaptureE2E, AFailedOutputDoesNotStopTheOthers) {
    Client client(rig());
    ASSERT_TRUE(client.ok());
    const auto metas = client.state->collect_output_meta();
    ASSERT_EQ(metas.size(), 2u);
    // Output 1's capture thread fails (by error, then by exception) while output 2
    // is captured for real on the same connection.
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "exception" : "error");
        core::capture::TierBackends backends = core::capture::default_backends();
        backends.wlr_output = [&](const core::capture::WlrContext& ctx,
                                  const OutputMeta& meta) -> Result<MonitorTile> {
            if (meta.output == metas[0].output) {
                if (throws) throw std::runtime_error("out of luck");
                return fail("WLR Screencopy failed during copy");
            }
            return core::capture::wlr::capture_output_tile(ctx, meta);
        };
        testing::internal::CaptureStderr();
        auto canvas = core::capture::capture_with(metas, client.state->wlr_context(), nullptr, backends);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(canvas) << canvas.error().message;
        ASSERT_EQ(canvas->tiles.size(), 1u);
        EXPECT_EQ(canvas->tiles[0].name, rig().output_name(2));
        EXPECT_EQ(canvas->tiles[0].pixels[0] & 0xFFFFFF, rig().output_color(2));
        EXPECT_THAT(log, HasSubstr(throws ? "WLR capture skipped: capture thread failed: out of luck"
                                          : "WLR capture skipped: WLR Screencopy failed during copy"));
    }
    // The shared connection is still healthy.
    EXPECT_GE(wl_display_roundtrip(client.display), 0);
}

// Copies that arrived while the caller was held up past their bound (a loaded
// machine, a process stopped and continued) are taken, not given up: their
// answers wait unread on the connection, or were read meanwhile on behalf of
// another queue and wait on their own. A stall before the copies were asked
// for (while the buffer descriptions were awaited) does not eat into their bound.
TEST_F(CaptureE2E, CopiesThatArrivedDuringAStallAreTaken) {
    enum class Stall { AfterTheCopiesUnread, AfterTheCopiesReadForAnotherQueue, BeforeTheCopies };
    for (const auto [stall, name] :
         {std::pair{Stall::AfterTheCopiesUnread, "unread on the connection"},
          std::pair{Stall::AfterTheCopiesReadForAnotherQueue, "read for another queue"},
          std::pair{Stall::BeforeTheCopies, "before the copies were asked for"}}) {
        SCOPED_TRACE(name);
        Client client(rig());
        ASSERT_TRUE(client.ok());
        const auto metas = client.state->collect_output_meta();
        ASSERT_EQ(metas.size(), 2u);
        const auto ctx = client.state->wlr_context();
        ASSERT_TRUE(ctx);
        std::vector<wl_output*> outputs;
        for (const auto& m : metas) outputs.push_back(m.output);
        auto captures = core::capture::wlr::OutputCaptures::start(*ctx, outputs);
        ASSERT_TRUE(captures) << captures.error().message;
        const auto past_the_bound = std::chrono::milliseconds(1500);  // the copies' bound is 1 s
        if (stall == Stall::BeforeTheCopies) {
            // The frames are asked for; their buffer descriptions wait unread.
            ASSERT_GE(wl_display_flush(client.display), 0);
            std::this_thread::sleep_for(past_the_bound);
        }
        captures->request_copies();
        if (stall != Stall::BeforeTheCopies) std::this_thread::sleep_for(past_the_bound);
        if (stall == Stall::AfterTheCopiesReadForAnotherQueue)
            ASSERT_GE(wl_display_roundtrip(client.display), 0);
        testing::internal::CaptureStderr();
        auto frames = captures->finish(nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(frames.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(frames[i]) << "output " << i + 1 << ": " << frames[i].error().message << "\n" << log;
            const MonitorTile tile = core::capture::wlr::tile_from_frame(*frames[i], metas[i]);
            const auto words = tile.words();
            ASSERT_FALSE(words.empty());
            EXPECT_EQ(words[words.size() / 2] & 0xFFFFFF, rig().output_color(static_cast<int>(i) + 1));
        }
    }
}

// Tier 3 through the real Screenshot portal: run inside the rig's namespace,
// where the portal's image file lives, and cut into the two outputs' tiles.
TEST_F(CaptureE2E, ForcedWholeScreenCaptureIsCutIntoTheOutputs) {
    const std::string dir = rig().get("RIG_DIR") + "/capture-e2e/tier3";
    ::mkdir((rig().get("RIG_DIR") + "/capture-e2e").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    RunOptions opts;
    opts.in_namespace = true;
    opts.timeout = std::chrono::seconds(30);
    opts.extra_env = {"ZOLT_FORCE_TIER3="};
    auto r = rig().run({Rig::tool("capture_dump"), dir}, opts);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_THAT(r.err, HasSubstr("ZOLT_FORCE_TIER3 set: skipping Tier1 (WLR) and Tier2 (KWin per-output)"));
    EXPECT_THAT(r.err, HasSubstr("split → 2 tile(s)"));
    for (int n : {1, 2}) {
        const Geometry g = rig().output_geometry(n);
        EXPECT_THAT(r.out, HasSubstr(fmt::format("{} {}x{} scale 1.000 at {},{} transform 0",
                                                 rig().output_name(n), g.width, g.height, g.x, g.y)));
        std::ifstream f(fmt::format("{}/{}-{}.ppm", dir, n - 1, rig().output_name(n)), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto img = decode_ppm(data);
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->at(0, 0), rig().output_color(n));
        EXPECT_EQ(img->at(g.width - 1, g.height - 1), rig().output_color(n));
    }
}

TEST_F(CaptureE2E, X11RootEqualsImportOfTheRootWindow) {
    setenv("DISPLAY", rig().get("DISPLAY").c_str(), 1);
    auto cap = connectors::x11::capture_x11_root();
    ASSERT_TRUE(cap) << cap.error().message;
    auto r =
        rig().run({"import", "-display", rig().get("DISPLAY"), "-window", "root", "-depth", "8", "ppm:-"});
    ASSERT_TRUE(r.ok()) << r.describe();
    auto ref = decode_ppm(r.out);
    ASSERT_TRUE(ref) << ref.error().message;
    ASSERT_EQ(cap->width, static_cast<uint32_t>(ref->width));
    ASSERT_EQ(cap->height, static_cast<uint32_t>(ref->height));
    ASSERT_EQ(cap->pixels.size(), ref->pixels.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < ref->pixels.size(); ++i) differ += cap->pixels[i] != ref->pixels[i];
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(cap->pixels[0], rig().x_color("LEFT"));
}

TEST_F(CaptureE2E, X11RootOfADepth16ServerIsShortData) {
    setenv("DISPLAY", rig().get("DISPLAY16").c_str(), 1);
    auto cap = connectors::x11::capture_x11_root();
    ASSERT_FALSE(cap);
    EXPECT_THAT(cap.error().message,
                testing::MatchesRegex(
                    R"(XCB get_image: short data [0-9]+ < [0-9]+ expected \([0-9]+x[0-9]+ @ 4bpp\))"));
}

}  // namespace
}  // namespace zolt::test

/*
 * Checks that working on part of a capture gives the same words as working on all of it. For
 * sampling, plan_windows picks the rectangle of each tile that the probe points need, cut copies
 * those pixels out, and WindowCanvas must then answer like a PhysicalCanvas over the uncut tiles.
 * For conversion, source_rect maps a window of the turned tile back to the raw buffer, and
 * convert_rect on that part must equal the same window of a full convert. Rectangle sizes are
 * checked on their own, because a window larger than needed would still sample correctly.
 */
#include "core/capture/window.hpp"

#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include <cstring>
#include <vector>

#include "core/capture/orient.hpp"
#include "core/capture/wlr.hpp"

namespace {

using namespace zolt::core::capture;

// Every pixel differs from every other one (and in every channel pattern), so
// a window read from the wrong place cannot give the same word.
uint32_t pattern(uint32_t x, uint32_t y) {
    // The shifts bind looser than the arithmetic: pattern(1, 0) is 37 << 16 | 5 << 8 | 1, or
    // 0x250501. For the large x of the second tile the middle term outgrows its byte and spills
    // into red.
    return (x * 37 + y * 11) % 251 << 16 | (x * 5 + y * 3) << 8 | (x ^ y);
}

// The two-monitor desktop of the tests: a 6 x 4 tile at scale 1 and, to its
// right, a 10 x 6 tile at scale 2 (5 x 3 logical units).
std::vector<MonitorTile> desktop() {
    std::vector<MonitorTile> tiles;
    // Each row holds pixel width, pixel height, logical left edge, logical width and logical
    // height.
    for (auto [w, h, x, lw, lh] : {std::array<uint32_t, 5>{6, 4, 0, 6, 4}, {10, 6, 6, 5, 3}}) {
        RawCapture c{{}, w, h};
        // The second tile's columns are numbered from 600 (6 * 100), so its pixels differ from the
        // first tile's.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t xx = 0; xx < w; ++xx) c.pixels.push_back(pattern(xx + x * 100, y));
        tiles.push_back(MonitorTile::from_capture(std::move(c), nullptr, "", static_cast<int32_t>(x), 0,
                                                  static_cast<int32_t>(lw), static_cast<int32_t>(lh),
                                                  Transform::Normal));
    }
    return tiles;
}

// The windows cut out of whole tiles, as a region capture delivers them.
WindowCanvas cut(const std::vector<MonitorTile>& whole,
                 const std::vector<std::optional<SplitRect>>& windows) {
    WindowCanvas canvas;
    canvas.windows = windows;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        MonitorTile t = whole[i];
        // The tile keeps its full width and height while its pixels shrink to the window, so they
        // can be indexed only through the matching entry in windows.
        t.pixels.clear();
        if (const auto& w = windows[i]) {
            for (uint32_t y = w->y; y < w->y + w->height; ++y)
                for (uint32_t x = w->x; x < w->x + w->width; ++x)
                    t.pixels.push_back(whole[i].pixels[y * whole[i].width + x]);
        }
        canvas.tiles.push_back(std::move(t));
    }
    return canvas;
}

TEST(WindowCanvas, SamplesEqualTheWholeCanvasForEveryPointAndRadius) {
    const auto tiles = desktop();
    const PhysicalCanvas whole{tiles, 0};
    std::vector<ProbePoint> table;
    for (int32_t y = -1; y <= 4; ++y)
        for (int32_t x = -1; x <= 12; ++x) table.push_back({true, 0, x, y});
    // Tile 2 is one past the last, and each range runs over the edges, so points that hit nothing
    // are compared too.
    for (std::size_t t = 0; t <= 2; ++t)
        for (int32_t y = -1; y <= 6; y += 2)
            for (int32_t x = -1; x <= 10; x += 3) table.push_back({false, t, x, y});
    // Radius 7 spans 15 pixels, more than either tile is wide, so its box is cut on both sides.
    for (int32_t radius : {-1, 0, 1, 2, 7}) {
        for (const ProbePoint& p : table) {
            SCOPED_TRACE(testing::Message() << (p.logical ? "logical " : "tile ") << p.tile << " " << p.x
                                            << "," << p.y << " r " << radius);
            // Each point alone, and together with a far point on the same tile.
            for (const auto& points : {std::vector{p}, std::vector{p, ProbePoint{false, 1, 9, 5}}}) {
                // A tile has one window, so the far point stretches it and moves p's place inside
                // it.
                const auto canvas = cut(tiles, plan_windows(tiles, points, radius));
                const std::optional<uint32_t> want =
                    p.logical ? whole.sample_vector(p.x, p.y, radius).front()
                              : whole.sample_in_tile_average(p.tile, p.x, p.y, radius);
                EXPECT_EQ(canvas.sample(p, radius), want);
            }
        }
    }
}

TEST(WindowCanvas, WindowsHoldOnlyTheBoxesCutToTheirTile) {
    const auto tiles = desktop();
    // Logical 5,0 is the first tile's last column; logical 6,1 the second tile's pixel (0, 2).
    const auto windows = plan_windows(tiles, {{true, 0, 5, 0}, {true, 0, 6, 1}, {true, 0, 40, 40}}, 1);
    ASSERT_EQ(windows.size(), 2u);
    ASSERT_TRUE(windows[0] && windows[1]);
    // Radius 1 around pixel (5, 0) covers columns 4 to 6 and rows -1 to 1; the 6 x 4 tile leaves 4
    // to 5 and 0 to 1.
    EXPECT_EQ((std::array{windows[0]->x, windows[0]->y, windows[0]->width, windows[0]->height}),
              (std::array<uint32_t, 4>{4, 0, 2, 2}));
    EXPECT_EQ((std::array{windows[1]->x, windows[1]->y, windows[1]->width, windows[1]->height}),
              (std::array<uint32_t, 4>{0, 1, 2, 3}));
    // A point beyond its tile (or an index past the last) needs nothing.
    const auto none = plan_windows(tiles, {{false, 0, 6, 0}, {false, 2, 0, 0}}, 3);
    // A radius of 3 would reach back to column 3, but a point whose centre misses the tile still
    // needs nothing.
    EXPECT_FALSE(none[0]);
    EXPECT_FALSE(none[1]);
}

TEST(WindowCanvas, WholeCanvasKeepsItsPixels) {
    auto tiles = desktop();
    // Moving a vector keeps its storage, so an equal address later proves that no pixels were
    // copied.
    const uint32_t* first = tiles[1].pixels.data();
    const auto canvas = WindowCanvas::whole(PhysicalCanvas{std::move(tiles), 0});
    EXPECT_EQ(canvas.tiles[1].pixels.data(), first);
    EXPECT_EQ(canvas.sample({false, 1, 9, 5}, 0), pattern(609, 5));
}

// A 7 x 5 buffer in each byte layout the screencopy converter knows, with a
// gap after each row or without.
struct Layout {
    uint32_t format;
    uint32_t stride;
};

TEST(SourceRect, ConvertingThePartGivesTheWindowOfTheWholeConversion) {
    constexpr uint32_t W = 7, H = 5;
    for (const Layout layout :
         {Layout{WL_SHM_FORMAT_XRGB8888, W * 4}, Layout{WL_SHM_FORMAT_XRGB8888, W * 4 + 8},
          Layout{WL_SHM_FORMAT_XBGR8888, W * 4}, Layout{WL_SHM_FORMAT_BGR888, W * 3 + 3}}) {
        const wlr::BufferInfo info{W, H, layout.stride, layout.format};
        const uint32_t bpp = wlr::bytes_per_pixel(layout.format);
        std::vector<uint8_t> buffer(std::size_t{layout.stride} * H);
        // 29 is odd and the largest buffer has 180 bytes, so no byte value repeats and a wrong
        // offset shows.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 29 + 7);
        for (uint32_t code = 0; code < 8; ++code) {
            const Transform t = transform_from_code(code);
            const auto m = orient::mapping_for(t, W, H);
            std::vector<uint32_t> whole(std::size_t{W} * H);
            wlr::convert(buffer.data(), info, t, whole.data());
            for (const SplitRect window :
                 {SplitRect{0, 0, m.dst_width, m.dst_height}, SplitRect{1, 2, 3, 2},
                  SplitRect{m.dst_width - 1, m.dst_height - 1, 1, 1}, SplitRect{0, 1, 2, 1}}) {
                SCOPED_TRACE(testing::Message() << "format " << layout.format << " stride " << layout.stride
                                                << " transform " << code << " window " << window.x << ","
                                                << window.y << " " << window.width << "x" << window.height);
                // With Rot90, the window at 1,2 of size 3x2 comes from buffer columns 2 to 3 and
                // rows 1 to 3.
                const SplitRect src = source_rect(t, W, H, window);
                ASSERT_LE(src.x + src.width, W);
                ASSERT_LE(src.y + src.height, H);
                // Areas are compared because quarter turns swap width and height.
                ASSERT_EQ(src.width * src.height, window.width * window.height);
                std::vector<uint32_t> part(std::size_t{window.width} * window.height);
                wlr::convert_rect(buffer.data(), info, src, t, part.data());
                for (uint32_t y = 0; y < window.height; ++y)
                    for (uint32_t x = 0; x < window.width; ++x)
                        EXPECT_EQ(part[y * window.width + x],
                                  whole[(window.y + y) * m.dst_width + window.x + x])
                            << "at " << x << "," << y << " bpp " << bpp;
            }
        }
    }
}

}  // namespace

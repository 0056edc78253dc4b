/*
 * Checks frosted glass, a blurred copy of the source under a tint, down to the exact pixel. Small
 * tests pin the plan (downsampling shift and blur radius), the tint weight and the clipping.
 * Larger ones draw random images through draw_frosted_rect and compare the frame with reference(),
 * which redoes the work in plain loops and borrows only tint_weight from the code under test. Both
 * sides have to truncate at the same steps, since the comparison tolerates no difference. The last
 * tests watch the two scratch vectors, which the caller owns and passes to each draw, for size and
 * reallocation.
 */
#include "core/overlay/glass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace zolt::core::overlay::glass;

// The shift follows the radius and the shorter side: 2 from radius 4 and side 32, 1 from radius 2
// and side 16, else 0. The blur is the radius, at least 1, shifted right by that much. Radius 14
// on 100x141 gives shift 2 and 14 >> 2 = 3; radius 4 on 31x200 misses side 32 by one, so it gets
// shift 1 and blur 2.
TEST(GlassPlan, DownsamplingAndBlurRadiusTable) {
    struct Case {
        int32_t radius;
        int64_t w, h;
        uint32_t shift;
        int32_t blur;
    };
    const Case cases[] = {
        {14, 100, 141, 2, 3}, {3, 100, 141, 1, 1}, {1, 100, 141, 0, 1},
        {0, 100, 141, 0, 1},  {4, 31, 200, 1, 2},  {4, 32, 32, 2, 1},
        {2, 15, 100, 0, 2},   {2, 16, 16, 1, 1},   {1000, 10, 10, 0, 1000},
    };
    for (const auto& c : cases) {
        const GlassPlan p = plan_glass(c.radius, c.w, c.h);
        EXPECT_EQ(p.shift, c.shift) << c.radius << " " << c.w << "x" << c.h;
        EXPECT_EQ(p.blur, c.blur) << c.radius << " " << c.w << "x" << c.h;
    }
}

// The weight is the opacity in 256ths, rounded and clamped: 0.55 * 256 = 140.8 gives 141, where
// truncation would give 140. Full weight is 256 rather than 255, so a blend that ends in >> 8
// returns the tint exactly.
TEST(GlassPlan, TintWeight) {
    EXPECT_EQ(tint_weight(0.55f), 141u);
    EXPECT_EQ(tint_weight(1.5f), 256u);
    EXPECT_EQ(tint_weight(0.0f), 0u);
    EXPECT_EQ(tint_weight(-0.3f), 0u);
    // NaN fails ordered comparisons, so a clamp may let it through; it has to end as no tint,
    // while infinity clamps to full weight.
    EXPECT_EQ(tint_weight(std::numeric_limits<float>::quiet_NaN()), 0u);
    EXPECT_EQ(tint_weight(std::numeric_limits<float>::infinity()), 256u);
}

// Blends each color channel on its own and leaves the top byte 0. With blur 0xC0, tint 0x10 and a
// = 141 a channel becomes (192 * 115 + 16 * 141) >> 8 = 95.
uint32_t mix(uint32_t blur, uint32_t tint, uint32_t a) {
    uint32_t out = 0;
    for (int s : {16, 8, 0}) out |= ((((blur >> s) & 0xFF) * (256 - a) + ((tint >> s) & 0xFF) * a) >> 8) << s;
    return out;
}

// Averaging equal pixels changes nothing, so the blur drops out and a mismatch points at the
// blend, a window divisor or the clipping.
TEST(FrostedGlass, UniformSourceComesOutAsTheTintBlend) {
    struct Case {
        int32_t x, y, w, h, radius;
        float opacity;
    };
    // Two rectangles hang over the frame: the one at -20,-10 keeps 40x40 visible pixels, the one
    // at 50,60 keeps 70x30. Radius 40 on 3x1 makes the window far larger than the area, and
    // opacities 0 and 1 reach both ends of the blend.
    const Case cases[] = {
        {0, 0, 100, 141, 14, 0.55f}, {5, 7, 37, 23, 3, 0.3f},  {-20, -10, 60, 50, 1, 0.9f},
        {50, 60, 100, 100, 0, 0.0f}, {10, 10, 3, 1, 40, 1.0f}, {0, 0, 120, 90, 200, 0.25f},
    };
    const uint32_t src_color = 0x00C08040;
    const uint32_t tint = 0xAA102030;  // the tint's top byte never reaches the frame
    for (const auto& c : cases) {
        const std::size_t W = 120, H = 90;
        std::vector<uint32_t> source(W * H, src_color);
        std::vector<uint32_t> buf(W * H, 0xFF777777);
        std::vector<uint32_t> a, b;
        draw_frosted_rect(buf, W, H, c.x, c.y, c.w, c.h, source, a, b, c.radius, tint, c.opacity);
        const uint32_t want = mix(src_color, tint & 0xFFFFFF, tint_weight(c.opacity));
        for (int64_t y = 0; y < static_cast<int64_t>(H); ++y)
            for (int64_t x = 0; x < static_cast<int64_t>(W); ++x) {
                const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                ASSERT_EQ(buf[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)],
                          inside ? want : 0xFF777777)
                    << x << "," << y << " case r=" << c.radius;
            }
    }
}

// A negative radius skips blur and blend: the tint goes in as a whole word, top byte 0x80
// included, and the opacity of 0.1 has no effect. The width of 20 is cut at column 16, so only
// rows 4 and 5 from column 4 on are filled.
TEST(FrostedGlass, NegativeRadiusFillsWithTheTintWordUnchanged) {
    std::vector<uint32_t> source(16 * 16, 0x123456);
    std::vector<uint32_t> buf(16 * 16, 0);
    std::vector<uint32_t> a, b;
    draw_frosted_rect(buf, 16, 16, 4, 4, 20, 2, source, a, b, -1, 0x80FF00FF, 0.1f);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 16; ++x)
            EXPECT_EQ(buf[y * 16 + x], (x >= 4 && y >= 4 && y < 6) ? 0x80FF00FFu : 0u) << x << "," << y;
}

TEST(FrostedGlass, OutsideTheBufferChangesNothingNotEvenTheScratch) {
    std::vector<uint32_t> source(32 * 32, 0x555555);
    std::vector<uint32_t> buf(32 * 32, 7);
    // Odd sizes and values that no draw would leave behind, so even a resize or clear ahead of the
    // early return shows up.
    std::vector<uint32_t> a = {1, 2, 3}, b = {4};
    // Past the right edge, ending exactly at column 0, starting exactly at row 32, zero width,
    // negative width, and an x + w too large for 32 signed bits.
    for (const auto& [x, y, w, h] : {std::array<int32_t, 4>{40, 0, 10, 10},
                                     {-30, 0, 30, 10},
                                     {0, 32, 5, 5},
                                     {5, 5, 0, 10},
                                     {5, 5, -10, 10},
                                     {INT32_MAX, 0, INT32_MAX, 4}}) {
        draw_frosted_rect(buf, 32, 32, x, y, w, h, source, a, b, 10, 0xFFFFFF, 0.5f);
    }
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint32_t p) { return p == 7; }));
    EXPECT_EQ(a, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(b, (std::vector<uint32_t>{4}));
}

// A plain restatement of the glass with direct window sums and divisions, to
// check the running sums, the reciprocal division and the sampling grid.
std::vector<uint32_t> reference(const std::vector<uint32_t>& src, std::size_t width, std::size_t height,
                                int x, int y, int w, int h, int radius, uint32_t tint, float opacity) {
    // Pixels outside the rectangle stay 0, so a caller can compare directly with a zero-filled
    // frame or copy just the inside.
    std::vector<uint32_t> out(src.size(), 0);
    const int x0 = std::clamp(x, 0, static_cast<int>(width)),
              x1 = std::clamp(x + w, 0, static_cast<int>(width));
    const int y0 = std::clamp(y, 0, static_cast<int>(height)),
              y1 = std::clamp(y + h, 0, static_cast<int>(height));
    const int W = x1 - x0, H = y1 - y0;
    // The grid is chosen from the clipped size, not the requested one: a 45x33 rectangle at -7,-3
    // shows only 38x30, so radius 8 gets shift 1 instead of 2.
    const int G = (radius >= 4 && std::min(W, H) >= 32) ? 2 : (radius >= 2 && std::min(W, H) >= 16) ? 1 : 0;
    const int B = 1 << G;
    // Rounded up, so leftover pixels get a block of their own: 97 columns in blocks of 4 make 25
    // cells, the last one a single column wide.
    const int cw = (W + B - 1) / B, ch = (H + B - 1) / B;
    // Radius 0 and 1 both blur with reach 1, a window of up to 3 cells each way.
    const int L = std::max((radius < 2 ? 1 : radius) >> G, 1);
    using Px = std::array<int, 3>;
    std::vector<Px> small(static_cast<std::size_t>(cw * ch)), hb(small.size()), vb(small.size());
    const auto ch_of = [](uint32_t p, int c) { return static_cast<int>(p >> (16 - 8 * c) & 0xFF); };
    for (int by = 0; by < ch; ++by)
        for (int bx = 0; bx < cw; ++bx) {
            Px sum{};
            // Counts the pixels really summed. Blocks start at the rectangle's corner and stop at
            // its far edge, so a partial block must divide by its own count and never reads source
            // pixels outside the area.
            int n = 0;
            for (int sy = y0 + by * B; sy < std::min(y0 + by * B + B, y1); ++sy)
                for (int sx = x0 + bx * B; sx < std::min(x0 + bx * B + B, x1); ++sx, ++n)
                    for (int c = 0; c < 3; ++c)
                        sum[static_cast<std::size_t>(c)] += ch_of(
                            src[static_cast<std::size_t>(sy) * width + static_cast<std::size_t>(sx)], c);
            for (auto& v : sum) v /= n;
            small[static_cast<std::size_t>(by * cw + bx)] = sum;
        }
    for (int r = 0; r < ch; ++r)
        for (int c0 = 0; c0 < cw; ++c0) {
            Px sum{};
            int n = 0;
            // The window is cut at the ends and divided by what is left: with L = 3, cell 0
            // averages cells 0 to 3, four values instead of seven.
            for (int k = std::max(c0 - L, 0); k <= std::min(c0 + L, cw - 1); ++k, ++n)
                for (int c = 0; c < 3; ++c)
                    sum[static_cast<std::size_t>(c)] +=
                        small[static_cast<std::size_t>(r * cw + k)][static_cast<std::size_t>(c)];
            for (auto& v : sum) v /= n;
            hb[static_cast<std::size_t>(r * cw + c0)] = sum;
        }
    // The vertical pass reads the already truncated horizontal result. Swapping the passes or
    // dividing once at the end would round differently and break the exact match.
    for (int r = 0; r < ch; ++r)
        for (int c0 = 0; c0 < cw; ++c0) {
            Px sum{};
            int n = 0;
            for (int k = std::max(r - L, 0); k <= std::min(r + L, ch - 1); ++k, ++n)
                for (int c = 0; c < 3; ++c)
                    sum[static_cast<std::size_t>(c)] +=
                        hb[static_cast<std::size_t>(k * cw + c0)][static_cast<std::size_t>(c)];
            for (auto& v : sum) v /= n;
            vb[static_cast<std::size_t>(r * cw + c0)] = sum;
        }
    const int A = static_cast<int>(tint_weight(opacity));
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            // Maps pixel centers to cell centers in 256ths of a cell. With G = 2, pixel 0 gives 32
            // - 128, clamped to 0; pixel 6 gives 416 - 128 = 288, which is cell 1 plus 32/256.
            // With G = 0 the fraction is 0 and the cell is taken as it is.
            const int s = std::max(((i * 256 + 128) >> G) - 128, 0),
                      t = std::max(((j * 256 + 128) >> G) - 128, 0);
            // The right and lower neighbors stop at the last cell, so pixels beyond its center
            // repeat it instead of reading past the grid.
            const int sx = std::min(s >> 8, cw - 1), sx2 = std::min(sx + 1, cw - 1), fx = s & 255;
            const int sy = std::min(t >> 8, ch - 1), sy2 = std::min(sy + 1, ch - 1), fy = t & 255;
            uint32_t px = 0;
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](int cx, int cy) {
                    return vb[static_cast<std::size_t>(cy * cw + cx)][static_cast<std::size_t>(c)];
                };
                // Each row is interpolated and truncated before the two are mixed; a single
                // four-way sum could differ by one.
                const int top = (at(sx, sy) * (256 - fx) + at(sx2, sy) * fx) >> 8;
                const int bot = (at(sx, sy2) * (256 - fx) + at(sx2, sy2) * fx) >> 8;
                const int v = (top * (256 - fy) + bot * fy) >> 8;
                const int tc = ch_of(tint, c);
                px |= static_cast<uint32_t>((v * (256 - A) + tc * A) >> 8) << (16 - 8 * c);
            }
            out[static_cast<std::size_t>(y0 + j) * width + static_cast<std::size_t>(x0 + i)] = px;
        }
    return out;
}

TEST(FrostedGlass, MatchesAPlainRestatementOnRandomImages) {
    std::mt19937 rng(12345);
    const std::size_t W = 97, H = 71;
    std::vector<uint32_t> source(W * H);
    for (auto& p : source) p = rng() & 0xFFFFFF;
    // Shared by all cases on purpose: what a larger area left in the scratch must not show in the
    // next result.
    std::vector<uint32_t> a, b;
    struct Case {
        int x, y, w, h, radius;
        float opacity;
    };
    // Covers all three shifts, clipping at both ends, and both extreme weights. Radius 500 on
    // 40x35 gives L = 125 over a 10x9 grid, so every window spans the whole grid.
    const Case cases[] = {{0, 0, 97, 71, 14, 0.55f}, {3, 5, 50, 40, 3, 0.2f},   {-7, -3, 45, 33, 8, 0.0f},
                          {60, 40, 60, 60, 1, 0.7f}, {10, 10, 33, 17, 0, 0.4f}, {1, 2, 40, 35, 500, 0.1f},
                          {20, 20, 17, 16, 2, 1.0f}};
    for (const auto& c : cases) {
        std::vector<uint32_t> buf(W * H, 0);
        draw_frosted_rect(buf, W, H, c.x, c.y, c.w, c.h, source, a, b, c.radius, 0x3060A0, c.opacity);
        EXPECT_EQ(buf, reference(source, W, H, c.x, c.y, c.w, c.h, c.radius, 0x3060A0, c.opacity))
            << "radius " << c.radius << " at " << c.x << "," << c.y;
    }
}

TEST(FrostedGlass, MatchesAPlainRestatementOnRandomRectangles) {
    // Every size class of the sampling grid and of the row kernels' leftovers:
    // odd and even widths, partial blocks, windows cut at one or both ends.
    std::mt19937 rng(777);
    const std::size_t W = 131, H = 97;
    std::vector<uint32_t> source(W * H);
    for (auto& p : source) p = rng();  // top bytes set too: they never reach the glass
    std::vector<uint32_t> a, b;
    for (int i = 0; i < 300; ++i) {
        const int x = static_cast<int>(rng() % 150) - 10, y = static_cast<int>(rng() % 110) - 10;
        const int w = static_cast<int>(rng() % 140) + 1, h = static_cast<int>(rng() % 100) + 1;
        const int radius = static_cast<int>(rng() % 40);
        // Runs up to 299/256, so some opacities lie above 1 and have to clamp to full weight.
        const float opacity = static_cast<float>(rng() % 300) / 256.0f;
        const uint32_t tint = rng();
        std::vector<uint32_t> buf(W * H, 0);
        draw_frosted_rect(buf, W, H, x, y, w, h, source, a, b, radius, tint, opacity);
        // A rectangle may miss the image, for example x = -10 with w = 1; then the frame must stay
        // all zero.
        std::vector<uint32_t> want(W * H, 0);
        if (std::clamp(x + w, 0, int(W)) > std::clamp(x, 0, int(W)) &&
            std::clamp(y + h, 0, int(H)) > std::clamp(y, 0, int(H)))
            want = reference(source, W, H, x, y, w, h, radius, tint & 0xFFFFFF, opacity);
        ASSERT_EQ(buf, want) << "rect " << x << "," << y << " " << w << "x" << h << " radius " << radius
                             << " opacity " << opacity;
    }
}

TEST(FrostedGlass, RadiusZeroAndOneMatchAPlainBoxBlurOnSmallAndOddAreas) {
    // The full-size blur's row kernels work on several pixels at once: areas
    // of 1, 2 and 3 rows and columns and odd widths reach every edge and
    // leftover case, placed inside the image and against its far edges.
    std::mt19937 rng(4242);
    const std::size_t W = 29, H = 17;
    std::vector<uint32_t> source(W * H), background(W * H);
    for (auto& p : source) p = rng();  // every channel differs, top bytes set
    for (auto& p : background) p = rng();
    std::vector<uint32_t> a, b;
    for (const int radius : {0, 1})
        for (const int w : {1, 2, 3, 4, 5, 6, 7, 9, 23})
            for (const int h : {1, 2, 3, 4, 5, 13})
                for (const auto& [x, y] : {std::pair{1, 2}, std::pair{int(W) - w, int(H) - h}}) {
                    std::vector<uint32_t> buf = background;
                    draw_frosted_rect(buf, W, H, x, y, w, h, source, a, b, radius, 0xAA3060A0, 0.3f);
                    // Random words surround the area, so a kernel that writes one pixel too far,
                    // or touches a top byte there, is caught.
                    std::vector<uint32_t> want = background;
                    const auto glass = reference(source, W, H, x, y, w, h, radius, 0x3060A0, 0.3f);
                    for (int j = y; j < y + h; ++j)
                        for (int i = x; i < x + w; ++i) {
                            const std::size_t k = std::size_t(j) * W + std::size_t(i);
                            want[k] = glass[k];
                        }
                    ASSERT_EQ(buf, want)
                        << "radius " << radius << " " << w << "x" << h << " at " << x << "," << y;
                }
}

TEST(FrostedGlass, FullSizeBlurScratchDoesNotGrowWithTheAreaHeight) {
    std::vector<uint32_t> source(200 * 1000, 0x808080), buf(200 * 1000);
    for (const int radius : {0, 1}) {
        // The second vector starts filled to show that the full-size path empties it.
        std::vector<uint32_t> a, b = {1, 2, 3};
        draw_frosted_rect(buf, 200, 1000, 0, 0, 100, 141, source, a, b, radius, 0, 0.5f);
        // A few rows of the area's width, not an image of its size.
        const std::size_t size = a.size();
        EXPECT_LE(size, 100u * 8u);
        EXPECT_TRUE(b.empty());
        draw_frosted_rect(buf, 200, 1000, 0, 0, 100, 1000, source, a, b, radius, 0, 0.5f);
        EXPECT_EQ(a.size(), size);
    }
}

TEST(FrostedGlass, ScratchIsSizedExactlyAndKeepsItsCapacity) {
    std::vector<uint32_t> source(200 * 200, 0x808080), buf(200 * 200);
    std::vector<uint32_t> a, b;
    draw_frosted_rect(buf, 200, 200, 0, 0, 100, 141, source, a, b, 14, 0, 0.5f);
    // Shift 2 turns 100x141 into 25x36 cells; the first vector holds three rows more than that,
    // the second exactly the grid.
    EXPECT_EQ(a.size(), 25u * (36u + 3u));
    EXPECT_EQ(b.size(), 25u * 36u);
    const auto* da = a.data();
    const auto* db = b.data();
    // The smaller draw needs only 13x13 cells. Going back to the first size must fit the capacity
    // already there, which the unchanged data pointers prove.
    draw_frosted_rect(buf, 200, 200, 0, 0, 50, 50, source, a, b, 14, 0, 0.5f);
    draw_frosted_rect(buf, 200, 200, 0, 0, 100, 141, source, a, b, 14, 0, 0.5f);
    EXPECT_EQ(a.data(), da);  // no reallocation on a steady or shrinking area
    EXPECT_EQ(b.data(), db);
}

}  // namespace

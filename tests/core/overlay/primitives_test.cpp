/*
 * Runs drawing routines on small in-memory buffers and compares the pixels that changed with an
 * expectation worked out separately in the test. Canvas supplies the buffer and finds the changed
 * pixels, outline_points computes clipped outlines by brute force, and pick_rgb builds the picks
 * for the deck tests. The deck and cursor tests also check the returned DamageRect. The copy and
 * blend tests work on plain words and need no canvas.
 */
#include "core/overlay/primitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/overlay/shapes.hpp"

namespace {

using namespace zolt::core::overlay;

constexpr uint32_t kBg = 0x00101010;

// Row-major buffer with one word per pixel. Changes are detected by value, so a test must draw in
// colors other than its fill, and must pass a non-default fill to changed() as well.
struct Canvas {
    std::size_t w, h;
    std::vector<uint32_t> px;
    Canvas(std::size_t width, std::size_t height, uint32_t fill = kBg)
        : w(width), h(height), px(width * height, fill) {}
    uint32_t at(std::size_t x, std::size_t y) const { return px[y * w + x]; }
    std::set<std::pair<int, int>> changed(uint32_t bg = kBg) const {
        std::set<std::pair<int, int>> out;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (at(x, y) != bg) out.insert({static_cast<int>(x), static_cast<int>(y)});
        return out;
    }
};

// Walks all four edges and keeps the points inside the bw x bh buffer; the set absorbs corners and
// the doubled edges of one-pixel shapes. Sizes must be positive: with w = 0 and h > 0 the second
// loop would still add columns x and x - 1.
std::set<std::pair<int, int>> outline_points(int x, int y, int w, int h, int bw, int bh) {
    std::set<std::pair<int, int>> s;
    const auto add = [&](int px, int py) {
        if (px >= 0 && py >= 0 && px < bw && py < bh) s.insert({px, py});
    };
    for (int i = x; i < x + w; ++i) {
        add(i, y);
        add(i, y + h - 1);
    }
    for (int j = y; j < y + h; ++j) {
        add(x, j);
        add(x + w - 1, j);
    }
    return s;
}

TEST(DrawRect, SetsExactlyTheVisibleOutlinePixels) {
    struct Case {
        int x, y;
        std::size_t w, h;
    };
    // The 16 x 12 buffer decides which edges survive. For {-3, 5, 8, 4} the left side x = -3 is
    // lost, while columns 0 to 4 remain on rows 5 and 8, joined by the right side x = 4.
    const Case cases[] = {
        {3, 4, 1, 1},      // one pixel
        {2, 2, 5, 3},      // inside
        {-3, 5, 8, 4},     // left edge cut: the left side is not drawn
        {10, -2, 9, 6},    // top and right cut
        {-5, -5, 40, 40},  // surrounds the buffer: nothing visible
        {16, 12, 3, 3},    // bottom-right corner only
        {0, 0, 1, 12},     // a single column
    };
    for (const auto& c : cases) {
        Canvas cv(16, 12);
        primitives::draw_rect(cv.px, cv.w, cv.h, c.x, c.y, c.w, c.h, 0xFF00FF00);
        EXPECT_EQ(cv.changed(),
                  outline_points(c.x, c.y, static_cast<int>(c.w), static_cast<int>(c.h), 16, 12))
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
        // The color word is written unchanged, top byte included.
        for (const auto& [x, y] : cv.changed()) EXPECT_EQ(cv.at(x, y), 0xFF00FF00u);
    }
}

TEST(DrawRect, ZeroSizeAndHugeSizeStayInBounds) {
    Canvas cv(8, 8);
    primitives::draw_rect(cv.px, cv.w, cv.h, 4, 4, 0, 5, 0xFFFFFF);
    primitives::draw_rect(cv.px, cv.w, cv.h, 4, 4, 5, 0, 0xFFFFFF);
    EXPECT_TRUE(cv.changed().empty());
    // A size near the word's limit must neither wrap around nor write out of bounds.
    primitives::draw_rect(cv.px, cv.w, cv.h, 2, 3, SIZE_MAX, SIZE_MAX, 0xFFFFFF);
    // Every size whose far edges lie outside the buffer shows the same pixels, so 1 << 20 serves
    // the helper without int overflow: row 3 from column 2 and column 2 from row 3, ten points
    // together.
    EXPECT_EQ(cv.changed(), outline_points(2, 3, 1 << 20, 1 << 20, 8, 8));
}

TEST(FillRect, ClipsAndIgnoresNegativeSizes) {
    Canvas cv(6, 5);
    primitives::fill_rect(cv.px, cv.w, cv.h, -2, 3, 4, 10, 0xABCDEF);
    std::set<std::pair<int, int>> want;
    for (int y = 3; y < 5; ++y)
        for (int x = 0; x < 2; ++x) want.insert({x, y});
    EXPECT_EQ(cv.changed(), want);
    // Rows 1 and 2 are still background, so a fill running leftwards from x = 1 would show up in
    // the set.
    primitives::fill_rect(cv.px, cv.w, cv.h, 1, 1, -3, 2, 0x123456);
    EXPECT_EQ(cv.changed(), want);
}

// Every start alignment and every tail length around the 16-byte steps: the
// words in range are copied, the ones beside them stay.
TEST(CopyPastCache, CopiesExactlyTheRangeAtEveryAlignment) {
    std::vector<uint32_t> src(64);
    // The source words are distinct multiples of four and the filler 0xDEADBEEF is odd, so a
    // shifted copy and a stray write both show.
    for (size_t i = 0; i < src.size(); ++i) src[i] = 0x01020304u * uint32_t(i + 1);
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 37}) {
            // On a 16-byte boundary, offsets 0 to 3 start the copy 0, 4, 8 and 12 bytes past it.
            // The highest word written is 3 + 36 = 39.
            alignas(16) std::array<uint32_t, 64> dst;
            dst.fill(0xDEADBEEF);
            primitives::copy_past_cache(dst.data() + offset, src.data() + 3, n);
            for (size_t i = 0; i < dst.size(); ++i) {
                const bool inside = i >= offset && i < offset + n;
                EXPECT_EQ(dst[i], inside ? src[i - offset + 3] : 0xDEADBEEF)
                    << "offset " << offset << " n " << n << " word " << i;
            }
        }
    }
}

TEST(Blend256, EndpointsAndMidpoint) {
    // Weight 0 yields the first color and 256 the second, both exactly; the top byte is dropped in
    // either case.
    EXPECT_EQ(primitives::blend256(0xFF123456, 0x00ABCDEF, 0), 0x00123456u);
    EXPECT_EQ(primitives::blend256(0x00123456, 0xFFABCDEF, 256), 0x00ABCDEFu);
    // 255 * 128 / 256 = 127.5 is cut to 127, hence 0x7F per channel.
    EXPECT_EQ(primitives::blend256(0x00000000, 0x00FFFFFF, 128), 0x007F7F7Fu);
}

// The pick's color word holds red in its lowest byte, the reverse of the buffer's 0x00RRGGBB:
// (0x11, 0x22, 0x33) is 0xFF332211 here and must be drawn as 0x112233.
Pick pick_rgb(uint8_t r, uint8_t g, uint8_t b) {
    return Pick{0, uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | 0xFF000000u, 0, 0};
}

TEST(ColorDeck, OnePickIsCentredInTheAvailableWidth) {
    Canvas cv(200, 30);
    const std::vector<Pick> picks = {pick_rgb(0x11, 0x22, 0x33)};
    const DamageRect r = shapes::draw_color_deck(cv.px, cv.w, cv.h, 10, 5, 143, picks, 0xFFFFFF);
    // (143 - 14) / 2 is cut to 64, and 10 + 64 gives the left edge 74.
    EXPECT_EQ(r, (DamageRect{74, 5, 14, 14}));
    // Outline 14 x 14 at (74, 5), inside 12 x 12 of the pick's color as 0x00RRGGBB.
    EXPECT_EQ(cv.at(74, 5), 0xFFFFFFu);
    EXPECT_EQ(cv.at(87, 18), 0xFFFFFFu);
    EXPECT_EQ(cv.at(75, 6), 0x112233u);
    EXPECT_EQ(cv.at(86, 17), 0x112233u);
    EXPECT_EQ(cv.at(73, 5), kBg);
    EXPECT_EQ(cv.at(88, 18), kBg);
    EXPECT_EQ(cv.changed().size(), 14u * 14u);
}

TEST(ColorDeck, SpacingTable) {
    struct Case {
        std::size_t n;
        std::size_t available;
        int x;
        // At full spacing n swatches of 14 px need 16 * n - 2 px. Ten would need 158, more than
        // 143, so the step shrinks until the last one starts at 129 and ends exactly at 143.
        std::vector<int> lefts;  // expected swatch left edges (first few)
        DamageRect result;
    };
    const Case cases[] = {
        // Fits: 16 px apart, centred ((143 - 46) / 2 = 48).
        {3, 143, 0, {48, 64, 80}, {48, 2, 46, 14}},
        // Ten picks squeeze: step 129 / 9 = 14.33, rounded positions.
        {10, 143, 0, {0, 14, 29, 43, 57, 72, 86, 100, 115, 129}, {0, 2, 143, 14}},
        // Exactly fitting: no centring, 16 px apart.
        {2, 30, 5, {5, 21}, {5, 2, 30, 14}},
    };
    for (const auto& c : cases) {
        Canvas cv(200, 20);
        std::vector<Pick> picks;
        std::vector<uint32_t> fills;
        for (std::size_t i = 0; i < c.n; ++i) {
            picks.push_back(pick_rgb(static_cast<uint8_t>(i * 20 + 5), 0x40, 0x80));
            fills.push_back(picks.back().rgb());
        }
        const DamageRect r = shapes::draw_color_deck(cv.px, cv.w, cv.h, c.x, 2, c.available, picks, 0xFFFFFF);
        EXPECT_EQ(r, c.result) << c.n;
        // Later swatches are drawn over earlier ones: each swatch's own inside
        // pixel right of its outline shows its color.
        for (std::size_t i = 0; i < c.lefts.size(); ++i)
            EXPECT_EQ(cv.at(static_cast<std::size_t>(c.lefts[i] + 1), 5), fills[i]) << c.n << " swatch " << i;
    }
}

// With 10 px for 14 px swatches the squeezed step would be (10 - 14) / 2 = -2, so it has to stop
// at zero.
TEST(ColorDeck, BoxNarrowerThanASwatchDoesNotRunBackwards) {
    Canvas cv(60, 20);
    std::vector<Pick> picks = {pick_rgb(1, 2, 3), pick_rgb(4, 5, 6), pick_rgb(7, 8, 9)};
    const DamageRect r = shapes::draw_color_deck(cv.px, cv.w, cv.h, 20, 2, 10, picks, 0xFFFFFF);
    // The swatches still stand 14 px wide, and the record covers them.
    EXPECT_EQ(r, (DamageRect{20, 2, 14, 14}));
    // All swatches stack at the left edge; nothing lands left of it.
    for (const auto& [x, y] : cv.changed()) EXPECT_GE(x, 20);
    EXPECT_EQ(cv.at(21, 3), 0x070809u);  // the last pick lies on top
}

TEST(ColorDeck, RecordCoversEverySwatchPixel) {
    // A repair restores only the record, so a pixel drawn outside it would stay behind.
    for (const std::size_t n : {1u, 2u, 5u, 10u}) {
        for (const std::size_t available : {0u, 1u, 9u, 13u, 14u, 15u, 29u, 30u, 31u, 143u}) {
            Canvas cv(200, 20);
            std::vector<Pick> picks(n, pick_rgb(1, 2, 3));
            const DamageRect r =
                shapes::draw_color_deck(cv.px, cv.w, cv.h, 30, 2, available, picks, 0xFFFFFF);
            const auto changed = cv.changed();
            ASSERT_FALSE(changed.empty());
            int right = 0;
            for (const auto& [x, y] : changed) {
                EXPECT_GE(x, r.x) << n << " in " << available;
                EXPECT_LT(x, r.x + static_cast<int>(r.width)) << n << " in " << available;
                EXPECT_GE(y, r.y);
                EXPECT_LT(y, r.y + static_cast<int>(r.height));
                // Ends as one past the last changed column, the same exclusive edge as x + width.
                // With n = 2 and 9 px available both swatches stack at 30, right is 44 and the
                // width must be 14.
                right = std::max(right, x + 1);
            }
            // And no wider than what was drawn or given.
            EXPECT_EQ(r.x + static_cast<int>(r.width),
                      std::max(right, r.x + static_cast<int>(std::min(16 * n - 2, available))))
                << n << " in " << available;
        }
    }
}

TEST(SatelliteCursor, InvertsPointAndBracketsCornersKeepTheirColor) {
    Canvas cv(41, 41, 0x00204060);
    const DamageRect r = shapes::draw_satellite_cursor(cv.px, cv.w, cv.h, 20, 20);
    EXPECT_EQ(r, (DamageRect{7, 7, 26, 26}));
    // Each bracket's corner belongs to both of its arms, so it is inverted twice and ends
    // unchanged. That leaves seven pixels per arm, 3 to 9 px from the centre line, and 4 * 2 * 7 +
    // 1 = 57 changed pixels.
    std::set<std::pair<int, int>> want = {{20, 20}};
    for (int sx : {-1, 1})
        for (int sy : {-1, 1})
            for (int i = 1; i < 8; ++i) {
                want.insert({20 + sx * (10 - i), 20 + sy * 10});
                want.insert({20 + sx * 10, 20 + sy * (10 - i)});
            }
    EXPECT_EQ(cv.changed(0x00204060), want);
    EXPECT_EQ(cv.at(20, 20), 0x00DFBF9Fu);
    EXPECT_EQ(cv.at(10, 10), 0x00204060u);  // corner inverted twice
    // Inverting again restores the buffer.
    shapes::draw_satellite_cursor(cv.px, cv.w, cv.h, 20, 20);
    EXPECT_TRUE(cv.changed(0x00204060).empty());
}

TEST(SatelliteCursor, AtTheOriginDrawsOnlyVisibleBracketsAndReportsTheFullBox) {
    Canvas cv(20, 20, 0);
    const DamageRect r = shapes::draw_satellite_cursor(cv.px, cv.w, cv.h, 0, 0);
    EXPECT_EQ(r, (DamageRect{-13, -13, 26, 26}));
    std::set<std::pair<int, int>> want = {{0, 0}};
    for (int i = 3; i < 10; ++i) {
        want.insert({i, 10});
        want.insert({10, i});
    }
    EXPECT_EQ(cv.changed(0), want);
}

TEST(AaTriangle, FullyCoveredPixelsAreAmberAndDirectionsMirror) {
    const auto draw = [](shapes::Direction d) {
        // The box from 2 to 22 is centred in the 24 px buffer, so mirroring maps row y exactly to
        // 23 - y and the comparisons below can demand equality.
        Canvas cv(24, 24, 0);
        shapes::draw_aa_triangle(cv.px, cv.w, cv.h, d, 2.0f, 2.0f, 20.0f);
        return cv;
    };
    const Canvas up = draw(shapes::Direction::Up);
    const Canvas down = draw(shapes::Direction::Down);
    const Canvas left = draw(shapes::Direction::Left);
    const Canvas right = draw(shapes::Direction::Right);
    // Centre (12, 12): deep inside every arrow.
    EXPECT_EQ(up.at(12, 14), 0xFFCC00u);
    EXPECT_EQ(up.at(2, 2), 0u);  // outside the triangle
    // Partly covered pixels lie between background and amber on each channel.
    bool partial = false;
    for (uint32_t p : up.px)
        if (p != 0 && p != 0xFFCC00u) {
            partial = true;
            // Amber and the background both have zero blue, so no blend of them may have any.
            EXPECT_EQ(p & 0xFF, 0u);
        }
    EXPECT_TRUE(partial);
    for (std::size_t y = 0; y < 24; ++y)
        for (std::size_t x = 0; x < 24; ++x) {
            EXPECT_EQ(up.at(x, y), down.at(x, 23 - y)) << x << "," << y;
            EXPECT_EQ(up.at(x, y), left.at(y, x)) << x << "," << y;
            EXPECT_EQ(left.at(x, y), right.at(23 - x, y)) << x << "," << y;
        }
}

TEST(AaTriangle, ClipsAtTheBufferEdges) {
    Canvas cv(10, 10, 0);
    shapes::draw_aa_triangle(cv.px, cv.w, cv.h, shapes::Direction::Right, -8.0f, 4.0f, 16.0f);
    EXPECT_FALSE(cv.changed(0).empty());
    const auto before = cv.px;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Far-off positions, NaN in each argument, infinities and a negative size must draw nothing.
    // NaN fails every ordered comparison, so a test such as "size <= 0" alone would let it
    // through.
    for (const auto& [x, y, size] : {std::array<float, 3>{1e9f, -1e9f, 16.0f},
                                     {nan, 2.0f, 8.0f},
                                     {2.0f, nan, 8.0f},
                                     {2.0f, 2.0f, nan},
                                     {-inf, 0.0f, inf},
                                     {2.0f, 2.0f, -5.0f}})
        shapes::draw_aa_triangle(cv.px, cv.w, cv.h, shapes::Direction::Up, x, y, size);
    EXPECT_EQ(cv.px, before);
}

}  // namespace

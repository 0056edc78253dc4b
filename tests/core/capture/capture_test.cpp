/*
 * Follows pixels from a raw buffer into monitor tiles, through the samplers that read colours
 * back, and through the heuristic that cuts one desktop image into tiles. Small hand-made images
 * are used so that the expected words can be worked out on paper. The tier tests then swap the
 * capture backends for lambdas, which shows which backend runs, what is logged and how errors are
 * gathered without a compositor. Those tests depend on process-wide environment variables, so each
 * one sets or clears ZOLT_FORCE_TIER3 before it captures.
 */
#include "core/capture/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/capture/tiers.hpp"
#include "core/capture/window.hpp"
#include "support/png_writer.hpp"

namespace {

using namespace zolt::core::capture;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The words are row by row from the top left. Nothing here compares their number with w * h, so
// the caller must pass a matching list.
RawCapture image(uint32_t w, uint32_t h, std::vector<uint32_t> px) {
    return RawCapture{PixelWords(px.begin(), px.end()), w, h};
}

// A w x h tile whose pixel (x, y) is (x << 8 | y), for telling pixels apart.
RawCapture coords(uint32_t w, uint32_t h) {
    // Starts with no pixels and appends them row by row, so pixel (x, y) ends up at index y * w +
    // x. The words are unique only for heights up to 256: at y = 1079 the low part reaches into x,
    // and 0x437 stands for both (0, 1079) and (4, 55).
    RawCapture c{{}, w, h};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) c.pixels.push_back(x << 8 | y);
    return c;
}

RawCapture solid(uint32_t w, uint32_t h, uint32_t word) {
    // Widening w first makes the product a size_t, so a large image cannot wrap the count in 32
    // bits.
    return RawCapture{PixelWords(std::size_t{w} * h, word), w, h};
}

// The position and lw x lh are logical units, while the pixel size comes from c. Their ratio
// becomes the tile's scale, so an 8-pixel-wide capture with lw = 4 has scale 2.
MonitorTile tile_at(RawCapture c, int32_t x, int32_t y, int32_t lw, int32_t lh) {
    return MonitorTile::from_capture(std::move(c), nullptr, "", x, y, lw, lh, Transform::Normal);
}

// ---- transforms ---------------------------------------------------------------

// The source 3 x 2 image   a b c
//                          d e f
constexpr uint32_t a = 0xA, b = 0xB, c = 0xC, d = 0xD, e = 0xE, f = 0xF;

// The size and words expected after the turn; the source is the same 3 x 2 image in each case.
struct TransformCase {
    Transform t;
    uint32_t w, h;
    PixelWords pixels;
};

TEST(MonitorTileTransform, EachTransformTurnsTheImageAsTheOutputShowsIt) {
    // To check a row by hand, take Rot90: the new top row is the source's left column read from
    // the bottom up, d then a, followed by e, b and f, c. Turns by a quarter make the 3 x 2 source
    // 2 x 3, the others keep its size.
    const std::vector<TransformCase> cases = {
        {Transform::Normal, 3, 2, {a, b, c, d, e, f}},
        {Transform::Rot90, 2, 3, {d, a, e, b, f, c}},  // clockwise
        {Transform::Rot180, 3, 2, {f, e, d, c, b, a}},
        {Transform::Rot270, 2, 3, {c, f, b, e, a, d}},  // counter-clockwise
        {Transform::Flipped, 3, 2, {c, b, a, f, e, d}},
        {Transform::Flipped90, 2, 3, {a, d, b, e, c, f}},  // transpose
        {Transform::Flipped180, 3, 2, {d, e, f, a, b, c}},
        {Transform::Flipped270, 2, 3, {f, c, e, b, d, a}},  // anti-transpose
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.t));
        // Position and name must come through the turn unchanged. The logical size is passed as
        // the output shows it, so from_capture has only the pixels to turn.
        auto tile =
            MonitorTile::from_capture(image(3, 2, {a, b, c, d, e, f}), nullptr, "X", 5, 6, 30, 20, tc.t);
        EXPECT_EQ(tile.width, tc.w);
        EXPECT_EQ(tile.height, tc.h);
        EXPECT_EQ(tile.pixels, tc.pixels);
        EXPECT_EQ(tile.transform, tc.t);
        EXPECT_EQ(tile.name, "X");
        EXPECT_EQ(tile.x, 5);
        EXPECT_EQ(tile.y, 6);
    }
}

// Buffers larger than one cache block, with ragged edges, must turn exactly:
// a turn followed by its inverse gives the original back.
TEST(MonitorTileTransform, BlockedTurnsAreExactOnRaggedSizes) {
    // With 70 rows, y fits in the low byte, so the 131 * 70 = 9170 words all differ and a single
    // misplaced pixel makes the comparison fail.
    const RawCapture src = coords(131, 70);
    struct Pair {
        Transform fwd, back;
    };
    // The two quarter turns undo each other. The half turn, the mirror and the two diagonal flips
    // are their own inverses, so they are paired with themselves.
    for (auto [fwd, back] :
         {Pair{Transform::Rot90, Transform::Rot270}, Pair{Transform::Rot270, Transform::Rot90},
          Pair{Transform::Flipped90, Transform::Flipped90},
          Pair{Transform::Flipped270, Transform::Flipped270}, Pair{Transform::Rot180, Transform::Rot180},
          Pair{Transform::Flipped, Transform::Flipped}}) {
        SCOPED_TRACE(static_cast<int>(fwd));
        PixelWords mid(src.pixels.size()), out(src.pixels.size());
        transform_pixels(src.pixels.data(), 131, 70, fwd, mid.data());
        // After a quarter turn mid is 70 wide and 131 high. The way back has to be given that
        // swapped size, or it would step through the rows with the wrong length.
        const bool swap = transform_swaps_axes(fwd);
        transform_pixels(mid.data(), swap ? 70 : 131, swap ? 131 : 70, back, out.data());
        EXPECT_EQ(out, src.pixels);
    }
    // And a spot check of one quarter turn at a far corner: source (0, 69) is the
    // bottom-left pixel, which a clockwise turn puts at the top-left.
    std::vector<uint32_t> turned(src.pixels.size());
    transform_pixels(src.pixels.data(), 131, 70, Transform::Rot90, turned.data());
    EXPECT_EQ(turned[0], (0u << 8) | 69u);
    EXPECT_EQ(turned[69], (0u << 8) | 0u);  // row 0 ends with the source's top-left
}

TEST(MonitorTileTransform, QuarterTurnOfFullHdPutsBottomLeftAtTopLeft) {
    auto tile =
        MonitorTile::from_capture(coords(1920, 1080), nullptr, "", 0, 0, 1080, 1920, Transform::Rot90);
    EXPECT_EQ(tile.width, 1080u);
    EXPECT_EQ(tile.height, 1920u);
    EXPECT_EQ(tile.pixels[0], (0u << 8) | 1079u);
}

TEST(MonitorTile, UntransformedCaptureIsTakenOverWithoutCopy) {
    RawCapture c = coords(4, 4);
    // Noted before the move. Moving a vector hands over its buffer, so an equal address afterwards
    // shows that the tile adopted the pixels instead of copying them.
    const uint32_t* data = c.pixels.data();
    auto tile = MonitorTile::from_capture(std::move(c), nullptr, "", 0, 0, 4, 4, Transform::Normal);
    EXPECT_EQ(tile.pixels.data(), data);
}

TEST(MonitorTile, ScaleIsPixelWidthOverLogicalWidth) {
    struct Case {
        uint32_t w;
        int32_t lw;
        double scale;
    };
    // 3840 pixels over 2560 logical units give 1.5. A logical width of zero or less cannot be
    // divided by, and the tile then takes scale 1.0.
    for (auto [w, lw, scale] : {Case{3840, 2560, 1.5}, Case{3840, 1920, 2.0}, Case{100, 0, 1.0},
                                Case{100, -5, 1.0}, Case{100, 100, 1.0}}) {
        auto tile = MonitorTile::from_capture(solid(w, 1, 0), nullptr, "", 0, 0, lw, 1, Transform::Normal);
        EXPECT_DOUBLE_EQ(tile.scale, scale) << w << " / " << lw;
    }
}

TEST(RgbaToCapture, DropsAlphaAndIgnoresTrailingBytes) {
    // The first pixel has alpha 0 and still comes out as full red, since alpha is dropped and not
    // multiplied in. Two pixels need 8 bytes, so the last two bytes, the sevens, belong to no
    // pixel.
    RgbaImage img{2, 1, {255, 0, 0, 0, 0, 0, 255, 255, 7, 7}};
    auto cap = rgba_to_capture(img);
    EXPECT_EQ(cap.width, 2u);
    EXPECT_EQ(cap.height, 1u);
    EXPECT_EQ(cap.pixels, (PixelWords{0x00FF0000, 0x000000FF}));
}

// ---- samplers -------------------------------------------------------------------

PhysicalCanvas one_tile(RawCapture c) {
    PhysicalCanvas canvas;
    canvas.tiles.push_back(MonitorTile::single(std::move(c)));
    return canvas;
}

TEST(SampleInTileAverage, Table) {
    // 4 x 3 tile; red channel holds 10 * (y * 4 + x), top byte set on (1, 1).
    RawCapture c{{}, 4, 3};
    for (uint32_t i = 0; i < 12; ++i) c.pixels.push_back((10 * i) << 16);
    // Index 5 is row 1 * width 4 + column 1. The marked top byte tells the two ways of reading
    // apart: a radius of zero or less returns the stored word untouched, while an average is built
    // from the three colour channels and leaves the top byte zero.
    c.pixels[5] |= 0xAB000000;
    const PhysicalCanvas canvas = one_tile(std::move(c));

    struct Case {
        std::size_t tile;
        int32_t x, y, r;
        std::optional<uint32_t> want;
    };
    // The divisor is the number of pixels actually inside the tile, not the size of the box.
    // Radius 2 around (0, 0) spans 25 positions, of which columns 0..2 and rows 0..2 exist: 450 /
    // 9 = 50. At the corner (3, 2) with radius 1 four remain: 340 / 4 = 85. The centre itself must
    // lie in the tile, however far the box reaches.
    const std::vector<Case> cases = {
        {0, 1, 1, 0, 0xAB000000 | (50u << 16)},   // exact word, top byte kept
        {0, 1, 1, -7, 0xAB000000 | (50u << 16)},  // negative radius = exact word
        {0, 0, 0, 2, ((0 + 10 + 20 + 40 + 50 + 60 + 80 + 90 + 100) / 9u) << 16},  // 9 of 25 inside
        {0, 1, 1, 1, ((0 + 10 + 20 + 40 + 50 + 60 + 80 + 90 + 100) / 9u) << 16},
        {0, 3, 2, 1, ((60 + 70 + 100 + 110) / 4u) << 16},  // bottom-right corner
        {0, 4, 0, 0, std::nullopt},                        // x == width
        {0, 4, 0, 5, std::nullopt},                        // outside even though the box reaches in
        {0, -1, 0, 3, std::nullopt},
        {0, 0, 3, 0, std::nullopt},                                          // y == height
        {1, 0, 0, 0, std::nullopt},                                          // tile index == number of tiles
        {0, 2, 1, std::numeric_limits<int32_t>::max(), (660u / 12u) << 16},  // whole tile, no hang
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(canvas.sample_in_tile_average(tc.tile, tc.x, tc.y, tc.r), tc.want)
            << tc.tile << ":" << tc.x << "," << tc.y << " r" << tc.r;
    }
}

TEST(SampleInTileAverage, AveragesTruncate) {
    // The reds 1 and 2 average to 1.5, which must come out as 1.
    const PhysicalCanvas canvas = one_tile(image(2, 1, {1u << 16, 2u << 16}));
    EXPECT_EQ(canvas.sample_in_tile_average(0, 0, 0, 1), 1u << 16);
}

// An 8K tile of white: the channel sums exceed 32 bits' worth of headroom only
// in the sense of 255 * 33M, which must still average to exactly white.
TEST(SampleInTileAverage, EightKWhiteTileAveragesToWhite) {
    const PhysicalCanvas canvas = one_tile(solid(7680, 4320, 0x00FFFFFF));
    // Radius 5000 covers the tile from its centre. 33,177,600 pixels times 255 make 8,460,288,000
    // for one channel, more than a 32-bit sum can hold; a wrapped sum would give a darker colour.
    EXPECT_EQ(canvas.sample_in_tile_average(0, 3840, 2160, 5000), 0x00FFFFFFu);
    EXPECT_EQ(canvas.sample_average(3840, 2160, 5000), (std::array<uint8_t, 3>{255, 255, 255}));
}

TEST(SampleVector, FindsTheFirstContainingTileByLogicalPoint) {
    PhysicalCanvas canvas;
    // Left: 4 x 2 logical at scale 1. Right: 4 x 2 logical at scale 2 (8 x 4 pixels).
    canvas.tiles.push_back(tile_at(solid(4, 2, 0x111111), 0, 0, 4, 2));
    RawCapture right = coords(8, 4);
    canvas.tiles.push_back(tile_at(std::move(right), 4, 0, 4, 2));
    // Overlapping third tile: never answers where the first one does.
    canvas.tiles.push_back(tile_at(solid(4, 2, 0x333333), 0, 0, 4, 2));

    struct Case {
        int32_t x, y;
        std::optional<uint32_t> want;
    };
    // Each tile owns a half-open logical span: x 0..3 for the left, 4..7 for the right, so a
    // shared edge has one owner. For (7, 1), the right tile's origin 4 is taken off first, giving
    // (3, 1), and scale 2 then leads to pixel (6, 2).
    for (const auto& tc : std::vector<Case>{
             {0, 0, 0x111111},
             {3, 1, 0x111111},
             {4, 0, 0u << 8 | 0u},  // X = t.x + logical_width belongs to the next tile
             {5, 1, 2u << 8 | 2u},  // (1, 1) * 2
             {7, 1, 6u << 8 | 2u},
             {8, 0, std::nullopt},  // beyond the desktop
             {-1, 0, std::nullopt},
             {0, 2, std::nullopt},
         }) {
        auto got = canvas.sample_vector(tc.x, tc.y, 0);
        // Radius 0 yields one entry even where no tile covers the point; the entry is then empty,
        // so callers can rely on the number of samples.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], tc.want) << tc.x << "," << tc.y;
    }
}

TEST(SampleVector, RoundingPastTheLastPixelAnswersNone) {
    // 1 px over 2 logical units: X = 1 maps to R(0.5) = 1, one past the last pixel.
    PhysicalCanvas canvas;
    canvas.tiles.push_back(tile_at(solid(1, 1, 0x42), 0, 0, 2, 1));
    canvas.tiles.push_back(tile_at(solid(2, 1, 0x99), 0, 0, 2, 1));  // would answer, but is not tried
    EXPECT_EQ(canvas.sample_vector(1, 0, 0)[0], std::nullopt);
    // The same tile does answer for X = 0, which maps to its only pixel. The empty answer above
    // therefore comes from rounding and not from the tile being skipped.
    EXPECT_EQ(canvas.sample_vector(0, 0, 0)[0], 0x42u);
}

TEST(SampleAverage, Table) {
    const PhysicalCanvas canvas = one_tile(image(3, 1, {0x102030, 0x405060, 0x708090}));
    using RGB = std::array<uint8_t, 3>;
    // A negative radius is an empty box here and gives black, unlike sample_in_tile_average, which
    // treats it as zero and returns the exact word.
    EXPECT_EQ(canvas.sample_average(1, 0, -1), (RGB{0, 0, 0}));
    EXPECT_EQ(canvas.sample_average(1, 0, 0), (RGB{0x40, 0x50, 0x60}));
    // Columns -1..1 are asked for and two of them exist, so red is (16 + 64) / 2 = 40.
    EXPECT_EQ(canvas.sample_average(0, 0, 1), (RGB{(0x10 + 0x40) / 2, (0x20 + 0x50) / 2, (0x30 + 0x60) / 2}));
    EXPECT_EQ(canvas.sample_average(1, 0, 1), (RGB{0x40, 0x50, 0x60}));
    // Far outside with a radius that does not reach: nothing covered.
    EXPECT_EQ(canvas.sample_average(100, 100, 2), (RGB{0, 0, 0}));
    // A point beyond i32 (the picker's u32 cursor) neither wraps nor reaches the tile.
    EXPECT_EQ(canvas.sample_average(4294967295LL, 0, 0), (RGB{0, 0, 0}));
    // Huge radius: the whole desktop, once each, without hanging.
    EXPECT_EQ(canvas.sample_average(1, 0, std::numeric_limits<int32_t>::max()), (RGB{0x40, 0x50, 0x60}));
}

TEST(SampleAverage, ActiveIndexPastTheEndSamplesTileZero) {
    PhysicalCanvas canvas = one_tile(image(1, 1, {0x0A0B0C}));
    canvas.active = 7;
    EXPECT_EQ(canvas.sample_average(0, 0, 0), (std::array<uint8_t, 3>{0x0A, 0x0B, 0x0C}));
}

// Left monitor: 2 x 1 logical at scale 1, red 10. Right neighbour: 2 x 1 logical
// at scale 2 (4 x 2 px) whose pixels carry red = 100 + column.
PhysicalCanvas mixed_scale() {
    // The active index is left at its default, which the tests below use as the left tile.
    PhysicalCanvas canvas;
    canvas.tiles.push_back(tile_at(solid(2, 1, 10u << 16), 0, 0, 2, 1));
    RawCapture right{{}, 4, 2};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 4; ++x) right.pixels.push_back((100 + x) << 16);
    canvas.tiles.push_back(tile_at(std::move(right), 2, 0, 2, 1));
    return canvas;
}

TEST(SampleAverage, BoxContinuesIntoNeighbourAtItsResolution) {
    PhysicalCanvas canvas = mixed_scale();
    // Active = left, pixel (1, 0), radius 1: columns 0..2, rows -1..1.
    // Inside: (0,0), (1,0) = 10, 10. Column 2 row 0 maps to X = 2 -> right tile px R(0*2) = 0 -> 100.
    // Rows -1 and 1 map to Y = -1 and 1: outside every tile, skipped.
    const auto got = canvas.sample_average(1, 0, 1);
    EXPECT_EQ(got[0], (10 + 10 + 100) / 3);

    // Active = right, pixel (0, 0), radius 1: column -1 maps to X = F(-1/2) + 2 = 1 -> left tile.
    canvas.active = 1;
    // In-tile: cols 0..1, rows 0..1 -> 100, 101, 100, 101. Col -1, rows -1..1: row -1 -> Y -1 (none),
    // rows 0 and 1 -> Y = 0 -> left pixel 10 (twice).
    const auto got2 = canvas.sample_average(0, 0, 1);
    // The sum is 422, and 422 / 6 is cut to 70. The left pixel counts twice because two rows of
    // the finer right tile fall on the same logical row.
    EXPECT_EQ(got2[0], (100 + 101 + 100 + 101 + 10 + 10) / 6);

    // At the desktop's outer edge the box is cut, not clamped.
    const auto got3 = canvas.sample_average(3, 1, 1);
    // Around pixel (3, 1), column 4 maps to X = 4 and row 2 to Y = 1, both off the desktop. Four
    // positions remain: 410 / 4 is cut to 102. Clamping would count the edge pixels again and
    // shift the result.
    EXPECT_EQ(got3[0], (102 + 103 + 102 + 103) / 4);
}

TEST(SampleAverage, HugeRadiusOverSeveralTilesCountsEveryCoveredPosition) {
    PhysicalCanvas canvas = mixed_scale();
    // From the left tile at scale 1 the desktop spans columns 0..3, row 0;
    // columns 2 and 3 land in the right tile at pixels 0 and 2.
    const auto got = canvas.sample_average(0, 0, std::numeric_limits<int32_t>::max());
    // Positions are counted on the active tile's grid, so the right tile adds two samples and not
    // its eight pixels: 222 / 4 is cut to 55.
    EXPECT_EQ(got[0], (10 + 10 + 100 + 102) / 4);
}

// ---- split heuristic ---------------------------------------------------------------

OutputMeta out(int32_t x, int32_t y, int32_t w, int32_t h, Transform t = Transform::Normal,
               std::string name = "") {
    OutputMeta m;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.transform = t;
    return m;
}

TEST(PlanSplit, Table) {
    using Rects = std::vector<SplitRect>;
    // An empty want means that the plan must be refused, which is different from an empty list of
    // rectangles.
    struct Case {
        const char* what;
        uint32_t w, h;
        std::vector<OutputMeta> outputs;
        std::optional<Rects> want;
    };
    // The scale is the image size over the box around the outputs. At 7680 x 2160 over 3840 x 1080
    // both axes give 2, and each rectangle is the output's offset from the box's corner times 2.
    // In the stacked case the corner is at y = -1080, so the rectangles start at 0 and 1080.
    // Refused examples: 2400 / 1920 = 1.25, 960 / 1920 = 0.5, and 1102 / 1080 = 1.02 against 1.0
    // on the other axis.
    const std::vector<Case> cases = {
        {"two side by side at 1.0",
         3840,
         1080,
         {out(0, 0, 1920, 1080), out(1920, 0, 1920, 1080)},
         Rects{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
        {"two side by side at 2.0",
         7680,
         2160,
         {out(0, 0, 1920, 1080), out(1920, 0, 1920, 1080)},
         Rects{{0, 0, 3840, 2160}, {3840, 0, 3840, 2160}}},
        {"negative origin, stacked",
         1920,
         2160,
         {out(0, -1080, 1920, 1080), out(0, 0, 1920, 1080)},
         Rects{{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}}},
        {"1.5 snapped", 2880, 1620, {out(0, 0, 1920, 1080)}, Rects{{0, 0, 2880, 1620}}},
        {"ratio 1.25 snaps to 1.5, too far", 2400, 1350, {out(0, 0, 1920, 1080)}, std::nullopt},
        {"axes disagree by 2%", 1920, 1102, {out(0, 0, 1920, 1080)}, std::nullopt},
        {"smaller than the desktop", 960, 540, {out(0, 0, 1920, 1080)}, std::nullopt},
        {"rotated output",
         3000,
         1920,
         {out(0, 0, 1920, 1080), out(1920, 0, 1080, 1920, Transform::Rot90)},
         std::nullopt},
        {"mixed sizes leave a hole but fit",
         3200,
         1080,
         {out(0, 0, 1920, 1080), out(1920, 0, 1280, 720)},
         Rects{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}},
        {"no outputs", 100, 100, {}, std::nullopt},
        {"zero-size desktop", 100, 100, {out(0, 0, 0, 0)}, std::nullopt},
        {"output of zero width among others",
         1920,
         1080,
         {out(0, 0, 1920, 1080), out(0, 0, 0, 1080)},
         std::nullopt},
        {"huge coordinates wrap, no crash",
         100,
         100,
         {out(std::numeric_limits<int32_t>::max(), 0, 10, 10),
          out(std::numeric_limits<int32_t>::min(), 0, 10, 10)},
         std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto got = plan_split(tc.w, tc.h, tc.outputs);
        ASSERT_EQ(got.has_value(), tc.want.has_value());
        // The assertion before has shown that both sides are set or both are empty, so this test
        // also guards the use of tc.want below.
        if (!got) continue;
        ASSERT_EQ(got->size(), tc.want->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].x, (*tc.want)[i].x);
            EXPECT_EQ((*got)[i].y, (*tc.want)[i].y);
            EXPECT_EQ((*got)[i].width, (*tc.want)[i].width);
            EXPECT_EQ((*got)[i].height, (*tc.want)[i].height);
        }
    }
}

TEST(SplitWholeScreen, CutsTilesWithTheirOwnScale) {
    // 8 x 2 image over two 2 x 1 logical outputs: snapped 2.0.
    auto img = coords(8, 2);
    auto canvas = split_whole_screen(
        std::move(img), {out(0, 0, 2, 1, Transform::Normal, "A"), out(2, 0, 2, 1, Transform::Normal, "B")});
    ASSERT_EQ(canvas.tiles.size(), 2u);
    EXPECT_EQ(canvas.tiles[1].name, "B");
    EXPECT_EQ(canvas.tiles[1].width, 4u);
    EXPECT_DOUBLE_EQ(canvas.tiles[1].scale, 2.0);
    // The outputs span 4 x 1 logical units, so 8 / 4 and 2 / 1 agree on scale 2. B starts at
    // logical x 2, which is image column 4, and its eighth word is the image's last pixel, (7, 1).
    EXPECT_EQ(canvas.tiles[1].pixels[0], 4u << 8 | 0u);
    EXPECT_EQ(canvas.tiles[1].pixels[7], 7u << 8 | 1u);
}

// The portal's PNG is decoded straight into the tiles split_whole_screen
// cuts, and a layout the image does not fit keeps it whole.
TEST(SplitWholeScreen, APngIsDecodedIntoTheSameTiles) {
    // Red depends on x, green on y and blue on both, so swapped channels and shifted rows or
    // columns each change the word. For x up to 9 and y up to 3 no channel passes 255 and spills
    // into the next.
    const auto rgb = [](uint32_t x, uint32_t y) { return (x * 9 + 1) << 16 | (y * 7 + 2) << 8 | (x ^ y); };
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 10; ++x)
            for (int shift : {16, 8, 0}) data.push_back(static_cast<uint8_t>(rgb(x, y) >> shift));
    // Colour type 2 is PNG's plain RGB, here at 8 bits a channel, which matches the three bytes
    // pushed for each pixel.
    const auto png = zolt::test::write_png({10, 4, 2, 8, false, {}, {}, data});
    // A 10 x 4 image at 2x over a 3 x 2 logical output and a shorter 2 x 1
    // one beside it: 6 x 4 and 4 x 2 pixels.
    const std::vector<OutputMeta> outputs{out(0, 0, 3, 2, Transform::Normal, "A"),
                                          out(3, 0, 2, 1, Transform::Normal, "B")};
    // The plan names the source rectangle of each tile. Pixel (x, y) of tile i must therefore
    // equal the image's pixel (rc.x + x, rc.y + y), which ties the PNG path to the same
    // rectangles.
    const auto plan = plan_split(10, 4, outputs);
    ASSERT_TRUE(plan);
    auto canvas = split_whole_screen_png(png, outputs);
    ASSERT_TRUE(canvas) << canvas.error().message;
    ASSERT_EQ(canvas->tiles.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& t = canvas->tiles[i];
        const SplitRect& rc = (*plan)[i];
        ASSERT_EQ(t.width, rc.width);
        ASSERT_EQ(t.height, rc.height);
        for (uint32_t y = 0; y < t.height; ++y)
            for (uint32_t x = 0; x < t.width; ++x)
                EXPECT_EQ(t.pixels[y * t.width + x], rgb(rc.x + x, rc.y + y)) << i << ": " << x << "," << y;
    }
    EXPECT_EQ(canvas->tiles[1].pixels.front(), rgb(6, 0));

    CaptureStderr();
    // These outputs span 1932 x 1080 logical units, far more than the 10 x 4 image, so no cut is
    // possible. The single tile must then hold the image through to its last pixel, (9, 3).
    auto whole = split_whole_screen_png(png, {out(5, -3, 1920, 1080), out(-7, 9, 10, 10)});
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("single-tile fallback"));
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_EQ(whole->tiles.size(), 1u);
    EXPECT_EQ(whole->tiles[0].pixels.back(), rgb(9, 3));

    // A PNG starts with 8 bytes of signature and a 25-byte header chunk, so 40 bytes give the size
    // but no pixel data. This has to be an error; the single-tile fallback is for readable images
    // that do not fit.
    const std::vector<uint8_t> broken(png.begin(), png.begin() + 40);
    EXPECT_FALSE(split_whole_screen_png(broken, {out(0, 0, 4, 2)}));
}

// The probe's cut reads from its windows exactly what the whole cut reads, for
// every group at once, on a split layout and on a rejected one.
TEST(SplitWholeScreen, WindowsOfThePngSampleAsTheWholeCut) {
    const auto rgb = [](uint32_t x, uint32_t y) { return (x * 9 + 1) << 16 | (y * 7 + 2) << 8 | (x ^ y); };
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 12; ++x)
            for (int shift : {16, 8, 0}) data.push_back(static_cast<uint8_t>(rgb(x, y) >> shift));
    const auto png = zolt::test::write_png({12, 8, 2, 8, false, {}, {}, data});
    // The point (99, 99) lies outside both layouts, so a point without an answer has to read the
    // same from the windows as from the whole cut.
    const std::vector<std::vector<ProbePoint>> groups{
        {{true, 0, 1, 1}, {true, 0, 4, 3}},  // both on the first output (logical)
        {{false, 1, 3, 1}},                  // a pixel of the second tile
        {{true, 0, 5, 2}, {true, 0, 99, 99}},
    };
    // The first layout spans 6 x 4 units, and 12 / 6 = 8 / 4 = 2 allows the split. In the second,
    // 12 / 5 and 8 / 5 disagree.
    for (const auto& outputs : std::vector<std::vector<OutputMeta>>{
             {out(0, 0, 4, 4, Transform::Normal, "A"), out(4, 0, 2, 2, Transform::Normal, "B")},
             {out(0, 0, 5, 5, Transform::Normal, "A")}}) {  // 12 x 8 over 5 x 5: kept whole
        // Captured only to keep the fallback message of the second layout out of the test output;
        // the text is thrown away. Google Test permits one stderr capture at a time, so it must be
        // ended in each round.
        CaptureStderr();
        auto whole = split_whole_screen_png(png, outputs);
        auto windows = split_whole_screen_png_windows(png, outputs, groups, 1);
        GetCapturedStderr();
        ASSERT_TRUE(whole && windows);
        ASSERT_EQ(windows->size(), groups.size());
        const WindowCanvas reference = WindowCanvas::whole(std::move(*whole));
        for (size_t g = 0; g < groups.size(); ++g) {
            const WindowCanvas& w = (*windows)[g];
            ASSERT_EQ(w.tiles.size(), reference.tiles.size());
            // A window canvas still describes the full tiles. Their size and scale decide where a
            // logical point lands, so the size of a window in their place would shift the samples.
            for (size_t i = 0; i < w.tiles.size(); ++i) {
                EXPECT_EQ(w.tiles[i].width, reference.tiles[i].width);
                EXPECT_DOUBLE_EQ(w.tiles[i].scale, reference.tiles[i].scale);
            }
            for (const ProbePoint& p : groups[g])
                for (int32_t r : {0, 1})
                    EXPECT_EQ(w.sample(p, r), reference.sample(p, r)) << g << ": " << p.x << "," << p.y;
        }
    }
}

TEST(SplitWholeScreen, RejectionKeepsTheImageWholeAtTheSmallestOrigin) {
    CaptureStderr();
    auto canvas = split_whole_screen(solid(10, 10, 1), {out(5, -3, 1920, 1080), out(-7, 9, 10, 10)});
    const std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Tier3: split heuristic rejected — single-tile fallback (smoosh likely)"));
    ASSERT_EQ(canvas.tiles.size(), 1u);
    const auto& t = canvas.tiles[0];
    // The smallest x comes from the second output and the smallest y from the first, so (-7, -3)
    // is the corner of the box around both and of neither output alone.
    EXPECT_EQ(t.x, -7);
    EXPECT_EQ(t.y, -3);
    // The logical size follows the image and not the outputs: 10 pixels over 10 units, hence scale
    // 1.0.
    EXPECT_EQ(t.logical_width, 10);
    EXPECT_DOUBLE_EQ(t.scale, 1.0);
    EXPECT_EQ(t.name, "");
}

// ---- tier order ------------------------------------------------------------------

struct EnvGuard {
    // A null value clears the variable, so a setting inherited from the shell cannot steer a test.
    // An empty string is a value of its own and does set it.
    explicit EnvGuard(const char* value) {
        if (value)
            setenv("ZOLT_FORCE_TIER3", value, 1);
        else
            unsetenv("ZOLT_FORCE_TIER3");
    }
    // Leaves the variable unset whatever it held before, so the next test starts from a known
    // state.
    ~EnvGuard() { unsetenv("ZOLT_FORCE_TIER3"); }
};

// Filled through references held by the lambdas of fakes(), so it must outlive the backends. The
// names are kept in call order; the screencopy fake records nothing.
struct Calls {
    std::vector<std::string> kwin;
    int whole = 0;
};

TierBackends fakes(Calls& calls) {
    TierBackends b;
    // The output's name picks the outcome: BAD returns an error, THROW raises an exception, and
    // other names give a 2 x 2 tile. Both kinds of failure must end as a skipped output.
    b.wlr_output = [](const WlrContext&, const OutputMeta& m) -> zolt::Result<MonitorTile> {
        if (m.name == "BAD") return zolt::fail("WLR Screencopy timeout waiting for Ready");
        if (m.name == "THROW") throw std::runtime_error("boom");
        return MonitorTile::from_capture(solid(2, 2, 0x10), m.output, m.name, m.x, m.y, m.width, m.height,
                                         m.transform);
    };
    // The two failing names differ in their text: DP-1's error contains the ": " at which the log
    // breaks a message into lines, DP-2's does not.
    b.kwin_output = [&calls](zolt::platform::dbus::Connection&,
                             const std::string& name) -> zolt::Result<RawCapture> {
        calls.kwin.push_back(name);
        if (name == "DP-1") return zolt::fail("KWin capture: invalid dimensions 0x900");
        if (name == "DP-2") return zolt::fail("no separator here");
        return solid(2, 2, 0x20);
    };
    // Calls the real split_whole_screen on a 4 x 2 image, so tile counts and fallback messages in
    // the tier tests come from the code in use and not from the fake.
    b.whole_screen = [&calls](zolt::platform::dbus::Connection*,
                              const std::vector<OutputMeta>& outputs) -> zolt::Result<PhysicalCanvas> {
        ++calls.whole;
        return split_whole_screen(solid(4, 2, 0x30), outputs);
    };
    return b;
}

// Only the address matters: the fakes never touch it.
zolt::platform::dbus::Connection* fake_bus() {
    static char storage;
    return reinterpret_cast<zolt::platform::dbus::Connection*>(&storage);
}

TEST(CaptureTiers, ScreencopyKeepsGoodOutputsAndLogsTheFailedOnes) {
    EnvGuard env(nullptr);
    Calls calls;
    CaptureStderr();
    auto canvas =
        capture_with({out(0, 0, 2, 2, Transform::Normal, "A"), out(2, 0, 2, 2, Transform::Normal, "BAD"),
                      out(4, 0, 2, 2, Transform::Normal, "THROW"), out(6, 0, 2, 2, Transform::Normal, "D")},
                     WlrContext{}, fake_bus(), fakes(calls));
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->tiles.size(), 2u);
    EXPECT_EQ(canvas->tiles[0].name, "A");
    EXPECT_EQ(canvas->tiles[1].name, "D");
    EXPECT_THAT(log, HasSubstr("WLR capture skipped: WLR Screencopy timeout waiting for Ready"));
    EXPECT_THAT(log, HasSubstr("WLR capture skipped: capture thread failed: boom"));
    // Two good tiles make the tier a success. The failed outputs are not tried again through KWin
    // or the whole-screen capture.
    EXPECT_TRUE(calls.kwin.empty());
    EXPECT_EQ(calls.whole, 0);
}

TEST(CaptureTiers, KWinPerOutputSkipsUnnamedOutputsAndSplitsErrorsAtTheFirstSeparator) {
    EnvGuard env(nullptr);
    Calls calls;
    CaptureStderr();
    auto canvas = capture_with(
        {out(0, 0, 2, 2, Transform::Normal, "DP-1"), out(2, 0, 2, 2, Transform::Normal, ""),
         out(4, 0, 2, 2, Transform::Normal, "DP-2"), out(6, 0, 2, 2, Transform::Rot90, "HDMI-A-1")},
        std::nullopt, fake_bus(), fakes(calls));
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(canvas);
    // The unnamed output never reaches the backend, as KWin is asked for a screen by its name. A
    // failed call does not stop the ones after it.
    EXPECT_EQ(calls.kwin, (std::vector<std::string>{"DP-1", "DP-2", "HDMI-A-1"}));
    ASSERT_EQ(canvas->tiles.size(), 1u);
    EXPECT_EQ(canvas->tiles[0].name, "HDMI-A-1");
    EXPECT_EQ(canvas->tiles[0].transform, Transform::Rot90);
    EXPECT_THAT(log, HasSubstr("KWin capture skipped for DP-1:\n"));
    // DP-1's message is cut at its first ": " into a heading line and a detail line. DP-2's has
    // nothing to cut and is printed as one line, and the last check makes sure that no empty
    // heading appears for it.
    EXPECT_THAT(log, HasSubstr("    KWin capture:\n"));
    EXPECT_THAT(log, HasSubstr("    invalid dimensions 0x900\n"));
    EXPECT_THAT(log, HasSubstr("KWin capture skipped for DP-2:\n"));
    EXPECT_THAT(log, HasSubstr("    no separator here\n"));
    EXPECT_THAT(log, testing::Not(HasSubstr("    :\n")));
    EXPECT_EQ(calls.whole, 0);
}

TEST(CaptureTiers, ForceTier3SkipsTheOthersEvenWhenEmpty) {
    // Being set is what counts, not the value. The 4 x 2 fake image fits the 4 x 2 output exactly,
    // so the split succeeds with one tile.
    for (const char* value : {"", "1"}) {
        EnvGuard env(value);
        Calls calls;
        CaptureStderr();
        auto canvas =
            capture_with({out(0, 0, 4, 2, Transform::Normal, "A")}, WlrContext{}, fake_bus(), fakes(calls));
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(canvas);
        EXPECT_THAT(log, HasSubstr("ZOLT_FORCE_TIER3 set: skipping Tier1 (WLR) and Tier2 (KWin per-output)"));
        EXPECT_TRUE(calls.kwin.empty());
        EXPECT_EQ(calls.whole, 1);
        EXPECT_THAT(log, HasSubstr("split → 1 tile(s)"));
    }
}

TEST(CaptureTiers, ForceTier3WithInvalidUtf8CountsAsUnset) {
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. Such a value is treated as if the variable
    // were missing, and the screencopy tier runs as usual.
    EnvGuard env("\xff\xfe");
    Calls calls;
    CaptureStderr();
    auto canvas =
        capture_with({out(0, 0, 2, 2, Transform::Normal, "A")}, WlrContext{}, fake_bus(), fakes(calls));
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(canvas);
    EXPECT_EQ(calls.whole, 0);
    EXPECT_THAT(log, testing::Not(HasSubstr("ZOLT_FORCE_TIER3")));
}

TEST(CaptureTiers, EmptyOutputListFallsToOneWholeTile) {
    EnvGuard env(nullptr);
    Calls calls;
    CaptureStderr();
    // Without outputs the first two tiers have nothing to capture even though both are available,
    // so the whole-screen backend is reached. Its image cannot be split either and becomes a tile
    // tied to no output.
    auto canvas = capture_with({}, WlrContext{}, fake_bus(), fakes(calls));
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(canvas);
    EXPECT_TRUE(calls.kwin.empty());
    EXPECT_EQ(calls.whole, 1);
    ASSERT_EQ(canvas->tiles.size(), 1u);
    EXPECT_EQ(canvas->tiles[0].x, 0);
    EXPECT_EQ(canvas->tiles[0].output, nullptr);
    EXPECT_THAT(log, HasSubstr("single-tile fallback"));
}

TEST(CaptureTiers, WholeScreenFailureIsTheCallsError) {
    EnvGuard env(nullptr);
    Calls calls;
    TierBackends b = fakes(calls);
    b.whole_screen = [](zolt::platform::dbus::Connection*,
                        const std::vector<OutputMeta>&) -> zolt::Result<PhysicalCanvas> {
        return zolt::fail("Screenshot portal failed");
    };
    // BAD fails in screencopy, and the null bus keeps KWin out; with a bus, the KWin fake would
    // have captured this name. The last tier's message must then arrive unchanged.
    auto canvas = capture_with({out(0, 0, 2, 2, Transform::Normal, "BAD")}, WlrContext{}, nullptr, b);
    ASSERT_FALSE(canvas);
    EXPECT_EQ(canvas.error().message, "Screenshot portal failed");
}

// The final failure names every tier that yielded nothing and why, after the last
// tier's own reasons; KWin only where it is the desktop or its service answered.
TEST(CaptureTiers, FinalFailureNamesEachTiersReason) {
    EnvGuard env(nullptr);
    struct Case {
        const char* name;
        const char* desktop;  // XDG_CURRENT_DESKTOP, or none
        bool wlr;
        bool kwin_running;
        const char* output;  // the output's name
        std::vector<std::string> causes;
        size_t kwin_calls;
    } cases[] = {
        {"no screencopy, no KWin, another desktop",
         "GNOME",
         false,
         false,
         "A",
         {"the portal's own reason", "wlr-screencopy: this compositor does not offer it"},
         0},
        {"no screencopy, KWin missing on KDE",
         "KDE",
         false,
         false,
         "A",
         {"the portal's own reason", "wlr-screencopy: this compositor does not offer it",
          "KWin: not running on the session bus"},
         0},
        {"screencopy and KWin both fail",
         nullptr,
         true,
         true,
         "BAD",
         {"the portal's own reason", "wlr-screencopy: WLR Screencopy timeout waiting for Ready",
          "KWin: no separator here"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The desktop decides whether a KWin that is not running is worth naming: on GNOME it is
        // left out of the causes, on KDE it is listed. In the third case no desktop is set and
        // KWin is named because its service answered.
        if (c.desktop)
            setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        else
            unsetenv("XDG_CURRENT_DESKTOP");
        Calls calls;
        TierBackends b = fakes(calls);
        // Where this answers false the output backend must not be called, hence the expected count
        // of 0.
        b.kwin_running = [&c](zolt::platform::dbus::Connection&) { return c.kwin_running; };
        // Replaces the version from fakes(), which would succeed for both A and BAD and so never
        // lead to the final error.
        b.kwin_output = [&calls](zolt::platform::dbus::Connection&,
                                 const std::string& name) -> zolt::Result<RawCapture> {
            calls.kwin.push_back(name);
            return zolt::fail("no separator here");
        };
        b.whole_screen = [](zolt::platform::dbus::Connection*,
                            const std::vector<OutputMeta>&) -> zolt::Result<PhysicalCanvas> {
            // This message stays the error's own message. The reasons of the earlier tiers are
            // added to causes after the entry pushed here, so the order of the list is part of
            // what is checked.
            zolt::Error e("All capture methods failed (Portal): denied");
            e.causes.push_back("the portal's own reason");
            return std::unexpected(e);
        };
        CaptureStderr();
        auto canvas = capture_with({out(0, 0, 2, 2, Transform::Normal, c.output)},
                                   c.wlr ? std::optional(WlrContext{}) : std::nullopt, fake_bus(), b);
        GetCapturedStderr();
        ASSERT_FALSE(canvas);
        EXPECT_EQ(canvas.error().message, "All capture methods failed (Portal): denied");
        EXPECT_EQ(canvas.error().causes, c.causes);
        EXPECT_EQ(calls.kwin.size(), c.kwin_calls);
    }
    unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace

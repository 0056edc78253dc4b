/*
 * Writes small PNG files from raw samples with a test helper, decodes them and compares exact
 * pixel values. The same files go through the RGBA decoder and the one that yields 0x00RRGGBB
 * words, so both must agree on colors and on errors. Crops are checked against caller-owned
 * buffers filled with marker values, which show writes outside the wanted rectangle. The rest
 * covers refused input and an encode and decode round trip.
 */
#include "platform/png.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "support/png_writer.hpp"

namespace {
namespace png = zolt::platform::png;
using zolt::test::PngSpec;
using zolt::test::write_png;
using Bytes = std::vector<uint8_t>;

struct DecodeCase {
    const char* name;
    // Filled in order with width, height, color type, bit depth, interlacing, palette, tRNS bytes
    // and the packed sample rows.
    PngSpec spec;
    Bytes rgba;  // expected 8-bit RGBA
};

TEST(Png, DecodesEveryColorTypeToEightBitRgba) {
    // Samples below 8 bits are packed from the high bit down: 0b10100000 at depth 1 reads 1, 0, 1,
    // and 0b10000000 at depth 2 reads palette entries 2 and 0. A palette entry beyond the end of
    // tRNS is opaque, so one tRNS byte of 128 leaves the second color at 255.
    const DecodeCase cases[] = {
        {"rgb8 gets opaque alpha",
         {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, {1, 2, 3, 250, 251, 252}},
         {1, 2, 3, 255, 250, 251, 252, 255}},
        {"rgb8 rows of three pixels",
         {3,
          2,
          PNG_COLOR_TYPE_RGB,
          8,
          false,
          {},
          {},
          {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}},
        {"rgba8 keeps alpha", {1, 1, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {9, 8, 7, 6}}, {9, 8, 7, 6}},
        {"grey8 gives equal channels",
         {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, {}, {0x40, 0xC0}},
         {0x40, 0x40, 0x40, 255, 0xC0, 0xC0, 0xC0, 255}},
        {"grey1 expands to 0 and 255",
         {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {}, {}, {0b10100000}},
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey+alpha",
         {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}, {}, {0x11, 0x22}},
         {0x11, 0x11, 0x11, 0x22}},
        {"palette with tRNS",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {10, 20, 30, 40, 50, 60}, {128}, {0, 1}},
         {10, 20, 30, 128, 40, 50, 60, 255}},
        {"palette 2-bit",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 2, false, {1, 1, 1, 2, 2, 2, 3, 3, 3}, {}, {0b10000000}},
         {3, 3, 3, 255, 1, 1, 1, 255}},
        {"rgb16 scales (v + 128) / 257 down",
         {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {}, {}, {0xFF, 0xFF, 0x00, 0x81, 0x00, 0x80}},
         {255, 1, 0, 255}},
        {"rgba16 alpha scales too",
         {1, 1, PNG_COLOR_TYPE_RGBA, 16, false, {}, {}, {0x12, 0x34, 0x80, 0x80, 0x7F, 0x7F, 0x01, 0x01}},
         {0x12, 0x80, 0x7F, 0x01}},
        {"grey16", {1, 1, PNG_COLOR_TYPE_GRAY, 16, false, {}, {}, {0x80, 0x7F}}, {0x80, 0x80, 0x80, 255}},
        {"grey tRNS key becomes transparent",
         {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, {0x00, 0x05}, {5, 6}},
         {5, 5, 5, 0, 6, 6, 6, 255}},
        {"interlaced rgb",
         {3, 3, PNG_COLOR_TYPE_RGB, 8, true, {}, {}, {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0,
                                                      0, 6, 0, 0, 7, 0, 0, 8, 0, 0, 9, 0, 0}},
         {1, 0,   0, 255, 2, 0,   0, 255, 3, 0,   0, 255, 4, 0,   0, 255, 5, 0,
          0, 255, 6, 0,   0, 255, 7, 0,   0, 255, 8, 0,   0, 255, 9, 0,   0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = write_png(c.spec);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(png::looks_complete(file));
        auto img = png::decode_rgba(file);
        ASSERT_TRUE(img) << img.error().message;
        EXPECT_EQ(img->width, c.spec.width);
        EXPECT_EQ(img->height, c.spec.height);
        EXPECT_EQ(img->rgba, c.rgba);
        // The words, decoded row by row without the RGBA image, hold the same colors.
        auto px = png::decode_words(file);
        ASSERT_TRUE(px) << px.error().message;
        EXPECT_EQ(px->width, c.spec.width);
        EXPECT_EQ(px->height, c.spec.height);
        // Built from the expected RGBA with the alpha left out: 10, 20, 30, 128 becomes
        // 0x000A141E.
        zolt::platform::UninitVector<uint32_t> words;
        for (size_t i = 0; i + 3 < c.rgba.size(); i += 4)
            words.push_back(uint32_t{c.rgba[i]} << 16 | uint32_t{c.rgba[i + 1]} << 8 | c.rgba[i + 2]);
        EXPECT_EQ(px->words, words);
    }
}

TEST(Png, SixteenBitScalingMatchesTheFormulaForEverySample) {
    Bytes data;
    // The 65536 samples fill 256 x 256 pixels exactly, so pixel v holds sample v. PNG stores the
    // high byte first.
    for (unsigned v = 0; v < 65536; ++v) {
        data.push_back(static_cast<uint8_t>(v >> 8));
        data.push_back(static_cast<uint8_t>(v));
    }
    Bytes file = write_png({256, 256, PNG_COLOR_TYPE_GRAY, 16, false, {}, {}, data});
    auto img = png::decode_rgba(file);
    ASSERT_TRUE(img) << img.error().message;
    for (unsigned v = 0; v < 65536; ++v) {
        // Only the red byte of each pixel is compared. Sample 128 gives 256 / 257 = 0, 129 gives
        // 257 / 257 = 1, and 65535 gives 65663 / 257 = 255.
        ASSERT_EQ(img->rgba[v * 4], (v + 128) / 257) << v;
    }
}

TEST(Png, WordsDropAlpha) {
    Bytes file = write_png({2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {255, 0, 0, 0, 0, 0, 255, 255}});
    auto px = png::decode_words(file);
    ASSERT_TRUE(px) << px.error().message;
    // The first pixel is fully transparent and still keeps its red: colors are neither multiplied
    // by alpha nor blended.
    EXPECT_EQ(px->words, (zolt::platform::UninitVector<uint32_t>{0x00FF0000, 0x000000FF}));
}

// Crops side by side, one cut at the image's edge and one wholly outside get
// exactly the words of their rectangles, for each row layout the decoder has.
TEST(Png, CropsGetTheirRectanglesWords) {
    const uint32_t W = 7, H = 5;
    struct Layout {
        const char* name;
        int color, depth;
        bool interlaced;
        size_t bytes_per_pixel;
    };
    for (const Layout l :
         {Layout{"rgb8", PNG_COLOR_TYPE_RGB, 8, false, 3}, Layout{"rgba8", PNG_COLOR_TYPE_RGBA, 8, false, 4},
          Layout{"rgb16", PNG_COLOR_TYPE_RGB, 16, false, 6},
          Layout{"interlaced rgb8", PNG_COLOR_TYPE_RGB, 8, true, 3}}) {
        SCOPED_TRACE(l.name);
        Bytes data;
        std::vector<uint32_t> want(W * H);
        for (uint32_t i = 0; i < W * H; ++i) {
            // With i at most 34, red runs from 1 to 239 without wrapping, so no two pixels are
            // equal and a misplaced one shows. Green stays at 166 or more, so no pixel can equal a
            // marker such as 0xAA.
            const uint8_t rgb[3] = {uint8_t(i * 7 + 1), uint8_t(200 - i), uint8_t(i * 13)};
            want[i] = uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
            for (uint8_t c : rgb) {
                data.push_back(c);
                if (l.depth == 16) data.push_back(c);  // v * 257 narrows back to v
            }
            // The alpha differs per pixel but is not part of the wanted words, so a decoder that
            // let it through would fail.
            if (l.bytes_per_pixel == 4) data.push_back(uint8_t(i));
        }
        Bytes file = write_png({W, H, l.color, l.depth, l.interlaced, {}, {}, data});
        // Each buffer has room for its crop's full width times height, even where the image covers
        // less of it.
        std::vector<uint32_t> left(3 * 2, 0xAA), right(4 * 3, 0xBB), edge(5 * 5, 0xCC), outside(4, 0xDD);
        auto done =
            png::decode_crops(file, [&](uint32_t w, uint32_t h) -> zolt::Result<std::vector<png::Crop>> {
                EXPECT_EQ(w, W);
                EXPECT_EQ(h, H);
                // Each crop is x, y, width, height and destination. The first two meet at x = 3,
                // and row 3 feeds both the second and the third. The third asks for 5 x 5 at (5,
                // 3), where only columns 5 and 6 and rows 3 and 4 exist. The last starts at x = 7,
                // just past the final column.
                return std::vector<png::Crop>{{0, 1, 3, 2, left.data()},
                                              {3, 1, 4, 3, right.data()},
                                              {5, 3, 5, 5, edge.data()},
                                              {7, 0, 2, 2, outside.data()}};
            });
        ASSERT_TRUE(done) << done.error().message;
        const auto at = [&](uint32_t x, uint32_t y) { return want[y * W + x]; };
        EXPECT_EQ(left, (std::vector<uint32_t>{at(0, 1), at(1, 1), at(2, 1), at(0, 2), at(1, 2), at(2, 2)}));
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(right[r * 4 + c], at(3 + c, 1 + r));
        // Cut to 2 x 2 and written at the crop's own row stride.
        EXPECT_EQ(edge[0], at(5, 3));
        EXPECT_EQ(edge[1], at(6, 3));
        // Index 2 lies past the image's right edge, 5 starts the crop's second row, and 10 starts
        // a third row below the image. Cells without a source pixel keep the marker.
        EXPECT_EQ(edge[2], 0xCCu);
        EXPECT_EQ(edge[5], at(5, 4));
        EXPECT_EQ(edge[6], at(6, 4));
        EXPECT_EQ(edge[10], 0xCCu);
        EXPECT_EQ(outside, std::vector<uint32_t>(4, 0xDD));
    }
    // A plan's error ends the decoding with it.
    Bytes file = write_png({2, 2, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, Bytes(12, 9)});
    auto refused = png::decode_crops(file, [](uint32_t, uint32_t) -> zolt::Result<std::vector<png::Crop>> {
        return zolt::fail("no layout fits {}", 2);
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no layout fits 2");
}

TEST(Png, RefusesBrokenAndOversizedFiles) {
    Bytes good = write_png({4, 4, PNG_COLOR_TYPE_RGB, 8, false, {}, {}, Bytes(48, 7)});
    // The closing IEND chunk takes 12 bytes, so cutting 20 also damages the chunk before it.
    Bytes truncated(good.begin(), good.end() - 20);
    Bytes corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0xFF;
    Bytes not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
    // 20000 x 20000 RGBA is 1.6 GB once decoded.
    Bytes huge = write_png({20000, 20000, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}, true});
    ASSERT_FALSE(huge.empty());

    EXPECT_FALSE(png::looks_complete(truncated));
    for (const Bytes* b : {&truncated, &corrupt, &not_png, &huge}) {
        auto img = png::decode_rgba(*b);
        EXPECT_FALSE(img);
        auto words = png::decode_words(*b);
        ASSERT_FALSE(words);
        // Both decoders must give the same reason for the same bad file, so callers see one
        // message whichever they use.
        EXPECT_EQ(words.error().message, img.error().message);
    }
    EXPECT_EQ(png::decode_rgba(huge).error().message, "Memory limit exceeded");
    EXPECT_FALSE(png::decode_rgba(Bytes{}));
}

TEST(Png, EncodeRoundTrips) {
    Bytes rgba;
    for (int i = 0; i < 16 * 16; ++i) {
        // Every other pixel has alpha 0 with a nonzero color, so the round trip also proves that
        // hidden colors survive encoding.
        rgba.insert(rgba.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i & 1 ? 255 : 0)});
    }
    auto file = png::encode_rgba(16, 16, rgba);
    ASSERT_TRUE(file) << file.error().message;
    auto back = png::decode_rgba(*file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rgba, rgba);
    // 16 x 17 pixels would need 1088 bytes and the buffer holds 1024, so the encoder refuses the
    // size mismatch.
    EXPECT_FALSE(png::encode_rgba(16, 17, rgba));
}

}  // namespace

#include "core/capture/wlr.hpp"

#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include <utility>
#include <vector>

#include "core/capture/orient.hpp"
#include "platform/wayland/shm.hpp"

namespace {

using namespace zolt::core::capture;
using wlr::BufferInfo;

// Two pixels in a row, then a second row, each pixel given as its bytes in memory.
struct ConvertCase {
    const char* what;
    uint32_t format;
    uint32_t bpp;
    uint32_t pad;                // bytes after each row
    std::vector<uint32_t> want;  // for the 2 x 2 source below
};

// Pixel bytes: p(x, y) = {10 + k, 20 + k, 30 + k, 0xF0 + k} with k = 4 * (y * 2 + x).
std::vector<uint8_t> source(uint32_t bpp, uint32_t pad) {
    std::vector<uint8_t> bytes;
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 2; ++x) {
            const uint8_t k = static_cast<uint8_t>(4 * (y * 2 + x));
            const uint8_t px[4] = {static_cast<uint8_t>(10 + k), static_cast<uint8_t>(20 + k),
                                   static_cast<uint8_t>(30 + k), static_cast<uint8_t>(0xF0 + k)};
            bytes.insert(bytes.end(), px, px + bpp);
        }
        bytes.insert(bytes.end(), pad, 0xEE);
    }
    return bytes;
}

uint32_t word(uint32_t top, uint32_t r, uint32_t g, uint32_t b) { return top << 24 | r << 16 | g << 8 | b; }

TEST(WlrConvert, FormatTable) {
    auto low = [](uint32_t k, uint32_t top = 0) { return word(top, 30 + k, 20 + k, 10 + k); };
    auto high = [](uint32_t k) { return word(0, 10 + k, 20 + k, 30 + k); };
    const std::vector<ConvertCase> cases = {
        {"Xrgb8888 packed keeps the fourth byte",
         WL_SHM_FORMAT_XRGB8888,
         4,
         0,
         {low(0, 0xF0), low(4, 0xF4), low(8, 0xF8), low(12, 0xFC)}},
        {"Xrgb8888 with a gap", WL_SHM_FORMAT_XRGB8888, 4, 64, {low(0), low(4), low(8), low(12)}},
        {"Argb8888 packed masks alpha", WL_SHM_FORMAT_ARGB8888, 4, 0, {low(0), low(4), low(8), low(12)}},
        {"Argb8888 with a gap", WL_SHM_FORMAT_ARGB8888, 4, 4, {low(0), low(4), low(8), low(12)}},
        {"Abgr8888", WL_SHM_FORMAT_ABGR8888, 4, 0, {high(0), high(4), high(8), high(12)}},
        {"Xbgr8888 with a gap", WL_SHM_FORMAT_XBGR8888, 4, 8, {high(0), high(4), high(8), high(12)}},
        {"Bgr888", WL_SHM_FORMAT_BGR888, 3, 0, {high(0), high(4), high(8), high(12)}},
        {"Bgr888 with a gap", WL_SHM_FORMAT_BGR888, 3, 2, {high(0), high(4), high(8), high(12)}},
        {"Rgb888", WL_SHM_FORMAT_RGB888, 3, 0, {low(0), low(4), low(8), low(12)}},
        {"Rgb888 with a gap", WL_SHM_FORMAT_RGB888, 3, 10, {low(0), low(4), low(8), low(12)}},
        {"exotic Xrgb2101010 reads as Xrgb8888 bytes",
         WL_SHM_FORMAT_XRGB2101010,
         4,
         0,
         {low(0), low(4), low(8), low(12)}},
        {"undefined code reads as Xrgb8888 bytes", 0x12345678u, 4, 0, {low(0), low(4), low(8), low(12)}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const auto bytes = source(tc.bpp, tc.pad);
        const BufferInfo info{2, 2, 2 * tc.bpp + tc.pad, tc.format};
        std::vector<uint32_t> out(4, 0xDEADBEEF);
        wlr::convert(bytes.data(), info, Transform::Normal, out.data());
        EXPECT_EQ(out, tc.want);
    }
}

// The spot values from the format description: bytes (10, 20, 30, 255).
TEST(WlrConvert, SinglePixelByteOrders) {
    const uint8_t px[8] = {10, 20, 30, 255, 0, 0, 0, 0};
    struct Case {
        uint32_t format;
        uint32_t stride;
        uint32_t want;
    };
    for (auto [format, stride, want] :
         {Case{WL_SHM_FORMAT_ARGB8888, 8, 0x1E140A}, Case{WL_SHM_FORMAT_XRGB8888, 8, 0x1E140A},
          Case{WL_SHM_FORMAT_ABGR8888, 4, 0x0A141E}}) {
        uint32_t out = 0;
        wlr::convert(px, BufferInfo{1, 1, stride, format}, Transform::Normal, &out);
        EXPECT_EQ(out, want) << format;
    }
}

// The turns written out by hand for a 3 x 2 image (a b c / d e f), so that a
// mistake shared by the one-pass conversion and transform_pixels shows.
TEST(WlrConvert, TurnsOfASmallImage) {
    // XRGB8888 words a..f hold 1..6 in the blue byte.
    std::vector<uint8_t> bytes;
    for (uint8_t v = 1; v <= 6; ++v) bytes.insert(bytes.end(), {v, 0, 0, 0});
    const BufferInfo info{3, 2, 12, WL_SHM_FORMAT_XRGB8888};
    enum : uint32_t { a = 1, b, c, d, e, f };
    struct Case {
        Transform t;
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {Transform::Normal, {a, b, c, d, e, f}},
        // A clockwise quarter turn: the bottom-left pixel comes to the top-left.
        {Transform::Rot90, {d, a, e, b, f, c}},
        {Transform::Rot180, {f, e, d, c, b, a}},
        {Transform::Rot270, {c, f, b, e, a, d}},
        {Transform::Flipped, {c, b, a, f, e, d}},
        {Transform::Flipped180, {d, e, f, a, b, c}},
    };
    for (const auto& [t, want] : cases) {
        std::vector<uint32_t> out(6, 0xDEADBEEF);
        wlr::convert(bytes.data(), info, t, out.data());
        EXPECT_EQ(out, want) << static_cast<int>(t);
        std::vector<uint32_t> plain = {a, b, c, d, e, f}, turned(6, 0xDEADBEEF);
        transform_pixels(plain.data(), 3, 2, t, turned.data());
        EXPECT_EQ(turned, want) << static_cast<int>(t);
    }
    // The flipped quarter turns are the two transposes: one along each diagonal.
    std::vector<uint32_t> f90(6), f270(6);
    wlr::convert(bytes.data(), info, Transform::Flipped90, f90.data());
    wlr::convert(bytes.data(), info, Transform::Flipped270, f270.data());
    const std::vector<uint32_t> main_diagonal = {a, d, b, e, c, f}, anti_diagonal = {f, c, e, b, d, a};
    EXPECT_TRUE((f90 == main_diagonal && f270 == anti_diagonal) ||
                (f90 == anti_diagonal && f270 == main_diagonal))
        << "flipped-90 and flipped-270 must transpose along the two diagonals";
}

// Conversion and turning happen in one pass: every format under every
// transform must equal converting first and turning afterwards.
TEST(WlrConvert, ConvertsAndTurnsInOnePassForEveryTransformAndFormat) {
    const uint32_t w = 70, h = 67;  // larger than one block, ragged
    for (uint32_t format : {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_BGR888,
                            WL_SHM_FORMAT_RGB888, WL_SHM_FORMAT_XBGR8888}) {
        const uint32_t bpp = wlr::bytes_per_pixel(format);
        for (uint32_t pad : {0u, 12u}) {
            const uint32_t stride = w * bpp + pad;
            std::vector<uint8_t> bytes(std::size_t{stride} * h);
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
            const BufferInfo info{w, h, stride, format};
            std::vector<uint32_t> plain(std::size_t{w} * h);
            wlr::convert(bytes.data(), info, Transform::Normal, plain.data());
            for (uint32_t t = 0; t < 8; ++t) {
                SCOPED_TRACE(testing::Message()
                             << "format " << format << " pad " << pad << " transform " << t);
                std::vector<uint32_t> one_pass(plain.size()), two_pass(plain.size());
                wlr::convert(bytes.data(), info, static_cast<Transform>(t), one_pass.data());
                transform_pixels(plain.data(), w, h, static_cast<Transform>(t), two_pass.data());
                ASSERT_EQ(one_pass, two_pass);
            }
        }
    }
}

TEST(WlrFormats, NamesAndSizes) {
    EXPECT_EQ(wlr::format_name(WL_SHM_FORMAT_XRGB8888), "Xrgb8888");
    EXPECT_EQ(wlr::format_name(WL_SHM_FORMAT_ARGB8888), "Argb8888");
    EXPECT_EQ(wlr::format_name(WL_SHM_FORMAT_BGR888), "Bgr888");
    EXPECT_EQ(wlr::format_name(WL_SHM_FORMAT_XRGB2101010), "Xrgb2101010");
    EXPECT_EQ(wlr::format_name(WL_SHM_FORMAT_RGB565), "Rgb565");
    EXPECT_EQ(wlr::format_name(0x12345678u), "Unknown(305419896)");
    EXPECT_FALSE(wlr::known_format_name(0x12345678u));
    EXPECT_EQ(wlr::bytes_per_pixel(WL_SHM_FORMAT_RGB888), 3u);
    EXPECT_EQ(wlr::bytes_per_pixel(WL_SHM_FORMAT_BGR888), 3u);
    EXPECT_EQ(wlr::bytes_per_pixel(WL_SHM_FORMAT_RGB565), 4u);  // every other format counts as 4
    EXPECT_TRUE(wlr::is_understood(WL_SHM_FORMAT_XBGR8888));
    EXPECT_FALSE(wlr::is_understood(WL_SHM_FORMAT_XRGB2101010));
}

}  // namespace

namespace {

// Where pixel (x, y) of a w x h buffer lands in the turned tile, written out
// per transform, one pixel at a time, as the slow reference.
std::pair<uint32_t, uint32_t> landing(Transform t, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    switch (t) {
        case Transform::Normal:
            return {x, y};
        case Transform::Rot90:
            return {h - 1 - y, x};
        case Transform::Rot180:
            return {w - 1 - x, h - 1 - y};
        case Transform::Rot270:
            return {y, w - 1 - x};
        case Transform::Flipped:
            return {w - 1 - x, y};
        case Transform::Flipped90:
            return {y, x};
        case Transform::Flipped180:
            return {x, h - 1 - y};
        case Transform::Flipped270:
            return {h - 1 - y, w - 1 - x};
    }
    return {x, y};
}

// The word one pixel's bytes make: the colors in the format's byte order, and
// the top byte only for gap-free Xrgb8888, whose words are kept as delivered.
uint32_t reference_word(uint32_t format, bool packed, const uint8_t* p) {
    switch (format) {
        case WL_SHM_FORMAT_XBGR8888:
        case WL_SHM_FORMAT_ABGR8888:
        case WL_SHM_FORMAT_BGR888:
            return word(0, p[0], p[1], p[2]);
        case WL_SHM_FORMAT_XRGB8888:
            if (packed) return word(p[3], p[2], p[1], p[0]);
            return word(0, p[2], p[1], p[0]);
        default:
            return word(0, p[2], p[1], p[0]);
    }
}

}  // namespace

TEST(WlrConvert, EveryTransformMatchesPerPixelReferenceOnRaggedSizes) {
    // Odd sides leave columns and rows outside the 4 x 4 squares; long rows and
    // tall columns cross many blocks of the quarter turn in each direction.
    const std::pair<uint32_t, uint32_t> sizes[] = {{37, 23}, {4096, 3}, {3, 4096}, {21, 517}, {1, 1}, {5, 1}};
    for (uint32_t format : {WL_SHM_FORMAT_XRGB8888, WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_XBGR8888,
                            WL_SHM_FORMAT_ABGR8888, WL_SHM_FORMAT_BGR888, WL_SHM_FORMAT_RGB888}) {
        const uint32_t bpp = wlr::bytes_per_pixel(format);
        for (auto [w, h] : sizes) {
            for (uint32_t pad : {0u, 4u, 9u}) {
                const uint32_t stride = w * bpp + pad;
                std::vector<uint8_t> bytes(std::size_t{stride} * h);
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 17 + 3);
                const BufferInfo info{w, h, stride, format};
                for (uint32_t ti = 0; ti < 8; ++ti) {
                    const auto t = static_cast<Transform>(ti);
                    SCOPED_TRACE(testing::Message() << "format " << format << " size " << w << "x" << h
                                                    << " pad " << pad << " transform " << ti);
                    const bool swaps = transform_swaps_axes(t);
                    const uint32_t dw = swaps ? h : w;
                    std::vector<uint32_t> want(std::size_t{w} * h), got(want.size(), 0xDEADBEEFu);
                    for (uint32_t y = 0; y < h; ++y) {
                        for (uint32_t x = 0; x < w; ++x) {
                            const auto [dx, dy] = landing(t, x, y, w, h);
                            want[std::size_t{dy} * dw + dx] =
                                reference_word(format, pad == 0,
                                               bytes.data() + std::size_t{y} * stride + std::size_t{x} * bpp);
                        }
                    }
                    wlr::convert(bytes.data(), info, t, got.data());
                    ASSERT_EQ(got, want);
                }
            }
        }
    }
}

namespace zolt::core::capture::wlr {
namespace {

// A filled buffer of 5 x 3 pixels whose words have a top byte of their own
// (what a compositor may leave in the X channel), `pad` bytes after each row.
KeptFrame frame_of(uint32_t format, uint32_t pad) {
    const BufferInfo info{5, 3, 5 * 4 + pad, format};
    auto memory = platform::wayland::ShmMapping::create("zolt-test", size_t{info.stride} * info.height);
    EXPECT_TRUE(memory);
    KeptFrame k;
    k.info = info;
    k.memory = std::make_shared<platform::wayland::ShmMapping>(std::move(*memory));
    for (size_t i = 0; i < k.memory->size(); ++i) k.memory->data()[i] = static_cast<uint8_t>(i * 37 + 11);
    return k;
}

// A tile reads the buffer in place exactly where the buffer already is the
// tile (packed Xrgb8888 of an output without a transform); every tile has the
// words the conversion gives, top byte included.
TEST(WlrTileFromFrame, ReadsInPlaceOnlyWhereTheBufferIsTheTile) {
    struct Case {
        uint32_t format;
        uint32_t pad;
        Transform transform;
        bool in_place;
    };
    const Case cases[] = {
        {WL_SHM_FORMAT_XRGB8888, 0, Transform::Normal, true},
        {WL_SHM_FORMAT_XRGB8888, 8, Transform::Normal, false},
        {WL_SHM_FORMAT_XRGB8888, 0, Transform::Rot90, false},
        {WL_SHM_FORMAT_XRGB8888, 0, Transform::Flipped, false},
        {WL_SHM_FORMAT_ARGB8888, 0, Transform::Normal, false},
        {WL_SHM_FORMAT_XBGR8888, 0, Transform::Normal, false},
    };
    for (const Case& c : cases) {
        KeptFrame k = frame_of(c.format, c.pad);
        const auto m = orient::mapping_for(c.transform, 5, 3);
        std::vector<uint32_t> want(15);
        convert(k.memory->data(), k.info, c.transform, want.data());
        const uint8_t* memory = k.memory->data();
        OutputMeta meta;
        meta.width = static_cast<int32_t>(m.dst_width);
        meta.height = static_cast<int32_t>(m.dst_height);
        meta.transform = c.transform;
        const MonitorTile tile = tile_from_frame(std::move(k), meta);
        SCOPED_TRACE(testing::Message() << "format " << c.format << " pad " << c.pad << " transform "
                                        << static_cast<uint32_t>(c.transform));
        EXPECT_EQ(tile.keeper != nullptr, c.in_place);
        EXPECT_EQ(tile.words().data() == reinterpret_cast<const uint32_t*>(memory), c.in_place);
        EXPECT_EQ(tile.width, m.dst_width);
        EXPECT_EQ(tile.height, m.dst_height);
        EXPECT_EQ(std::vector<uint32_t>(tile.words().begin(), tile.words().end()), want);
    }
}

}  // namespace
}  // namespace zolt::core::capture::wlr

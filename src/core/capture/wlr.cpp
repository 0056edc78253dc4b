/*
 * Copies outputs through wlr-screencopy into shared memory and turns the pixels into words in the
 * tile's orientation. A FrameRun carries one frame through begin, wait_buffer, request_copy and
 * wait_ready, in that order, on an event queue of its own; the public captures differ in how many
 * runs they keep in flight and in what becomes of the filled buffer. Where several outputs or
 * regions are wanted, all first requests go out before the first wait. DamageWatch stands apart:
 * its thread keeps re-arming frames to learn what changed, and shares its state with callers under
 * one lock.
 */
#include "core/capture/wlr.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <wayland-client.h>
#include <wlr-screencopy-unstable-v1-client-protocol.h>

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "build_info.hpp"
#include "core/capture/orient.hpp"
#include "core/terminal.hpp"
#include "platform/fd.hpp"
#include "platform/wayland/proxy.hpp"
#include "platform/wayland/queue.hpp"
#include "platform/wayland/shm.hpp"

namespace zolt::core::capture::wlr {

namespace term = core::terminal;
namespace pw = platform::wayland;
using Clock = std::chrono::steady_clock;

namespace {

// Pairs a wl_shm format code with the name used for it in log lines and errors.
struct FormatName {
    uint32_t code;
    const char* name;
};

// Being listed here means only that the format has a name; whether convert_rows knows its byte
// order is for is_understood to say. The lookup is linear, which is enough for a few calls per
// capture.
constexpr FormatName kFormats[] = {
    {WL_SHM_FORMAT_ARGB8888, "Argb8888"},
    {WL_SHM_FORMAT_XRGB8888, "Xrgb8888"},
    {WL_SHM_FORMAT_C8, "C8"},
    {WL_SHM_FORMAT_RGB332, "Rgb332"},
    {WL_SHM_FORMAT_BGR233, "Bgr233"},
    {WL_SHM_FORMAT_XRGB4444, "Xrgb4444"},
    {WL_SHM_FORMAT_XBGR4444, "Xbgr4444"},
    {WL_SHM_FORMAT_RGBX4444, "Rgbx4444"},
    {WL_SHM_FORMAT_BGRX4444, "Bgrx4444"},
    {WL_SHM_FORMAT_ARGB4444, "Argb4444"},
    {WL_SHM_FORMAT_ABGR4444, "Abgr4444"},
    {WL_SHM_FORMAT_RGBA4444, "Rgba4444"},
    {WL_SHM_FORMAT_BGRA4444, "Bgra4444"},
    {WL_SHM_FORMAT_XRGB1555, "Xrgb1555"},
    {WL_SHM_FORMAT_XBGR1555, "Xbgr1555"},
    {WL_SHM_FORMAT_RGBX5551, "Rgbx5551"},
    {WL_SHM_FORMAT_BGRX5551, "Bgrx5551"},
    {WL_SHM_FORMAT_ARGB1555, "Argb1555"},
    {WL_SHM_FORMAT_ABGR1555, "Abgr1555"},
    {WL_SHM_FORMAT_RGBA5551, "Rgba5551"},
    {WL_SHM_FORMAT_BGRA5551, "Bgra5551"},
    {WL_SHM_FORMAT_RGB565, "Rgb565"},
    {WL_SHM_FORMAT_BGR565, "Bgr565"},
    {WL_SHM_FORMAT_RGB888, "Rgb888"},
    {WL_SHM_FORMAT_BGR888, "Bgr888"},
    {WL_SHM_FORMAT_XBGR8888, "Xbgr8888"},
    {WL_SHM_FORMAT_RGBX8888, "Rgbx8888"},
    {WL_SHM_FORMAT_BGRX8888, "Bgrx8888"},
    {WL_SHM_FORMAT_ABGR8888, "Abgr8888"},
    {WL_SHM_FORMAT_RGBA8888, "Rgba8888"},
    {WL_SHM_FORMAT_BGRA8888, "Bgra8888"},
    {WL_SHM_FORMAT_XRGB2101010, "Xrgb2101010"},
    {WL_SHM_FORMAT_XBGR2101010, "Xbgr2101010"},
    {WL_SHM_FORMAT_RGBX1010102, "Rgbx1010102"},
    {WL_SHM_FORMAT_BGRX1010102, "Bgrx1010102"},
    {WL_SHM_FORMAT_ARGB2101010, "Argb2101010"},
    {WL_SHM_FORMAT_ABGR2101010, "Abgr2101010"},
    {WL_SHM_FORMAT_RGBA1010102, "Rgba1010102"},
    {WL_SHM_FORMAT_BGRA1010102, "Bgra1010102"},
    {WL_SHM_FORMAT_YUYV, "Yuyv"},
    {WL_SHM_FORMAT_YVYU, "Yvyu"},
    {WL_SHM_FORMAT_UYVY, "Uyvy"},
    {WL_SHM_FORMAT_VYUY, "Vyuy"},
    {WL_SHM_FORMAT_AYUV, "Ayuv"},
    {WL_SHM_FORMAT_NV12, "Nv12"},
    {WL_SHM_FORMAT_NV21, "Nv21"},
    {WL_SHM_FORMAT_NV16, "Nv16"},
    {WL_SHM_FORMAT_NV61, "Nv61"},
    {WL_SHM_FORMAT_YUV410, "Yuv410"},
    {WL_SHM_FORMAT_YVU410, "Yvu410"},
    {WL_SHM_FORMAT_YUV411, "Yuv411"},
    {WL_SHM_FORMAT_YVU411, "Yvu411"},
    {WL_SHM_FORMAT_YUV420, "Yuv420"},
    {WL_SHM_FORMAT_YVU420, "Yvu420"},
    {WL_SHM_FORMAT_YUV422, "Yuv422"},
    {WL_SHM_FORMAT_YVU422, "Yvu422"},
    {WL_SHM_FORMAT_YUV444, "Yuv444"},
    {WL_SHM_FORMAT_YVU444, "Yvu444"},
    {WL_SHM_FORMAT_R8, "R8"},
    {WL_SHM_FORMAT_R16, "R16"},
    {WL_SHM_FORMAT_RG88, "Rg88"},
    {WL_SHM_FORMAT_GR88, "Gr88"},
    {WL_SHM_FORMAT_RG1616, "Rg1616"},
    {WL_SHM_FORMAT_GR1616, "Gr1616"},
    {WL_SHM_FORMAT_XRGB16161616F, "Xrgb16161616f"},
    {WL_SHM_FORMAT_XBGR16161616F, "Xbgr16161616f"},
    {WL_SHM_FORMAT_ARGB16161616F, "Argb16161616f"},
    {WL_SHM_FORMAT_ABGR16161616F, "Abgr16161616f"},
    {WL_SHM_FORMAT_XYUV8888, "Xyuv8888"},
    {WL_SHM_FORMAT_VUY888, "Vuy888"},
    {WL_SHM_FORMAT_VUY101010, "Vuy101010"},
    {WL_SHM_FORMAT_Y210, "Y210"},
    {WL_SHM_FORMAT_Y212, "Y212"},
    {WL_SHM_FORMAT_Y216, "Y216"},
    {WL_SHM_FORMAT_Y410, "Y410"},
    {WL_SHM_FORMAT_Y412, "Y412"},
    {WL_SHM_FORMAT_Y416, "Y416"},
    {WL_SHM_FORMAT_XVYU2101010, "Xvyu2101010"},
    {WL_SHM_FORMAT_XVYU12_16161616, "Xvyu12_16161616"},
    {WL_SHM_FORMAT_XVYU16161616, "Xvyu16161616"},
    {WL_SHM_FORMAT_Y0L0, "Y0l0"},
    {WL_SHM_FORMAT_X0L0, "X0l0"},
    {WL_SHM_FORMAT_Y0L2, "Y0l2"},
    {WL_SHM_FORMAT_X0L2, "X0l2"},
    {WL_SHM_FORMAT_YUV420_8BIT, "Yuv420_8bit"},
    {WL_SHM_FORMAT_YUV420_10BIT, "Yuv420_10bit"},
    {WL_SHM_FORMAT_XRGB8888_A8, "Xrgb8888_a8"},
    {WL_SHM_FORMAT_XBGR8888_A8, "Xbgr8888_a8"},
    {WL_SHM_FORMAT_RGBX8888_A8, "Rgbx8888_a8"},
    {WL_SHM_FORMAT_BGRX8888_A8, "Bgrx8888_a8"},
    {WL_SHM_FORMAT_RGB888_A8, "Rgb888_a8"},
    {WL_SHM_FORMAT_BGR888_A8, "Bgr888_a8"},
    {WL_SHM_FORMAT_RGB565_A8, "Rgb565_a8"},
    {WL_SHM_FORMAT_BGR565_A8, "Bgr565_a8"},
    {WL_SHM_FORMAT_NV24, "Nv24"},
    {WL_SHM_FORMAT_NV42, "Nv42"},
    {WL_SHM_FORMAT_P210, "P210"},
    {WL_SHM_FORMAT_P010, "P010"},
    {WL_SHM_FORMAT_P012, "P012"},
    {WL_SHM_FORMAT_P016, "P016"},
    {WL_SHM_FORMAT_AXBXGXRX106106106106, "Axbxgxrx106106106106"},
    {WL_SHM_FORMAT_NV15, "Nv15"},
    {WL_SHM_FORMAT_Q410, "Q410"},
    {WL_SHM_FORMAT_Q401, "Q401"},
    {WL_SHM_FORMAT_XRGB16161616, "Xrgb16161616"},
    {WL_SHM_FORMAT_XBGR16161616, "Xbgr16161616"},
    {WL_SHM_FORMAT_ARGB16161616, "Argb16161616"},
    {WL_SHM_FORMAT_ABGR16161616, "Abgr16161616"},
};

}  // namespace

// The view points at a string literal, so it stays valid for the life of the process.
std::optional<std::string_view> known_format_name(uint32_t format) noexcept {
    for (const auto& f : kFormats) {
        if (f.code == format) return std::string_view(f.name);
    }
    return std::nullopt;
}

// Gives a printable name in every case: a code that is not in the table, say 7, becomes
// "Unknown(7)".
std::string format_name(uint32_t format) {
    if (auto n = known_format_name(format)) return std::string(*n);
    return fmt::format("Unknown({})", format);
}

// Every format but the two 24-bit ones counts as four bytes wide, whatever its real layout.
// wait_buffer checks the stride against this same figure, so the conversion never reads past a
// row: a two-byte format with tight rows is refused there.
uint32_t bytes_per_pixel(uint32_t format) noexcept {
    return format == WL_SHM_FORMAT_BGR888 || format == WL_SHM_FORMAT_RGB888 ? 3 : 4;
}

// The formats whose byte order convert_rows handles explicitly. wait_ready warns about a format
// that has a name but is not among these; a format without a name has already been reported when
// the buffer was announced.
bool is_understood(uint32_t format) noexcept {
    switch (format) {
        case WL_SHM_FORMAT_ARGB8888:
        case WL_SHM_FORMAT_XRGB8888:
        case WL_SHM_FORMAT_ABGR8888:
        case WL_SHM_FORMAT_XBGR8888:
        case WL_SHM_FORMAT_BGR888:
        case WL_SHM_FORMAT_RGB888:
            return true;
        default:
            return false;
    }
}

// ---- conversion -------------------------------------------------------------

namespace {

// memcpy reads the four bytes at any alignment, where a cast pointer would need an aligned address
// and break the aliasing rules.
inline uint32_t load_le32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Each reader turns the bytes of pixel x of one row into a word.
struct AsWord {  // the little-endian word as delivered
    const uint8_t* row;
    // The fourth byte stays in the word, unlike in the other readers; x is widened first so that
    // the offset is computed in size_t.
    uint32_t operator()(uint32_t x) const noexcept { return load_le32(row + std::size_t{x} * 4); }
};
// Bpp is the distance between pixels, 3 or 4 bytes. Only the first three bytes are read, so the
// last pixel of a 24-bit row is not overrun.
template <uint32_t Bpp>
struct LowFirst {  // b2 << 16 | b1 << 8 | b0
    const uint8_t* row;
    uint32_t operator()(uint32_t x) const noexcept {
        const uint8_t* p = row + std::size_t{x} * Bpp;
        return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
};
// The mirror of LowFirst: the byte at the lowest address ends up in bits 16 to 23, which is what
// the formats with red in the low byte need.
template <uint32_t Bpp>
struct HighFirst {  // b0 << 16 | b1 << 8 | b2
    const uint8_t* row;
    uint32_t operator()(uint32_t x) const noexcept {
        const uint8_t* p = row + std::size_t{x} * Bpp;
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
};

// The general path for any transform: orient::turn asks for a reader per source row and places the
// words. The reader is a template parameter, so that its call can be inlined into the pixel loop.
template <class Reader>
void run(const uint8_t* src, const BufferInfo& info, Transform t, uint32_t* dst) noexcept {
    const std::size_t stride = info.stride;
    orient::turn(
        info.width, info.height, t,
        [src, stride](uint32_t y) { return Reader{src + std::size_t{y} * stride}; }, dst);
}

}  // namespace

namespace {

// Untransformed rows: straight loops the compiler can vectorise.
enum class Order { Low, High };  // b2 << 16 | b1 << 8 | b0, or b0 << 16 | b1 << 8 | b2

// Takes a word loaded low byte first and gives the colors without the top byte. The bytes 11 22 33
// 44 load as 0x44332211; Low gives 0x332211, and High swaps to 0x11223344 and shifts to 0x112233.
inline uint32_t order24(uint32_t low_first, Order o) noexcept {
    return o == Order::Low ? low_first & 0x00FFFFFFu : __builtin_bswap32(low_first) >> 8;
}

#if defined(__SSE2__)
// Swaps bytes 0 and 2 of every lane and clears byte 3: b0 << 16 | b1 << 8 | b2.
inline __m128i swap_rb(__m128i v) noexcept {
    // In a lane 0x44332211 the low byte moves up to 0x110000, the middle stays 0x2200 and the
    // third comes down as 0x33; together they make 0x112233, the same as the scalar order24.
    const __m128i lo = _mm_set1_epi32(0xFF);
    const __m128i mid = _mm_set1_epi32(0xFF00);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, lo), 16), _mm_and_si128(v, mid)),
                        _mm_and_si128(_mm_srli_epi32(v, 16), lo));
}
// The vector form has to agree with the scalar order24 bit for bit, because row4 uses both within
// one row.
template <Order O>
inline __m128i order24(__m128i v) noexcept {
    return O == Order::Low ? _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF)) : swap_rb(v);
}
#endif

// Converts one untransformed row of four-byte pixels. __restrict promises that source and
// destination do not overlap.
template <Order O>
void row4(const uint8_t* __restrict src, uint32_t* __restrict dst, uint32_t w) noexcept {
    uint32_t x = 0;
#if defined(__SSE2__)
    // Unaligned loads and stores, as neither the mapping's rows nor the destination's need start
    // on a 16-byte boundary.
    for (; x + 4 <= w; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t{x} * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), order24<O>(v));
    }
#endif
    // The last w % 4 pixels, or the whole row when there is no SSE2.
    for (; x < w; ++x) dst[x] = order24(load_le32(src + std::size_t{x} * 4), O);
}

// The portable form for three-byte pixels. It assembles each word from single bytes, because a
// four-byte load at the last pixel would reach past the row.
template <Order O>
void row3(const uint8_t* __restrict src, uint32_t* __restrict dst, uint32_t w) noexcept {
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = src + std::size_t{x} * 3;
        dst[x] = order24(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16, O);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// With SSSE3 one byte shuffle both spreads three-byte pixels into lanes and
// puts their bytes in order.
template <Order O>
__attribute__((target("ssse3"))) void row3_ssse3(const uint8_t* __restrict src, uint32_t* __restrict dst,
                                                 uint32_t w) noexcept {
    // An index of -1 writes a zero byte, which clears the top byte of each lane. Each load brings
    // 16 bytes, of which the first 12, four pixels, are used.
    const __m128i shuffle = O == Order::Low
                                ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                : _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    uint32_t x = 0;
    // The bound is 6 although each step converts 4: the load takes 16 bytes, and six pixels are 18
    // while five are only 15, so a looser bound would read past the row. With w = 9 one step does
    // pixels 0 to 3 and the loop below does the other five.
    for (; x + 6 <= w; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t{x} * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_shuffle_epi8(v, shuffle));
    }
    for (; x < w; ++x) {
        const uint8_t* p = src + std::size_t{x} * 3;
        dst[x] = order24(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16, O);
    }
}

// The processor is asked once and the answer kept. row3_ssse3 may be called only after this says
// yes, since it is built for SSSE3 even when the rest of the program is not.
bool has_ssse3() noexcept {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

// Picks the fastest three-byte row at run time. It has the same signature as row3 and row4, so
// that rows can take any of them.
template <Order O>
void row3_best(const uint8_t* __restrict src, uint32_t* __restrict dst, uint32_t w) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (has_ssse3()) return row3_ssse3<O>(src, dst, w);
#endif
    row3<O>(src, dst, w);
}

#if defined(__SSE2__)
// Quarter turns of 4-byte pixels: 4 x 4 pixel squares are loaded as four
// row vectors, transposed in registers and stored as four destination runs,
// inside blocks that keep source and destination lines in cache.
//
// The blocks are narrow and tall. Sixteen columns are one 64-byte line of each
// source row, used up in the pass that loads it, so no source line has to
// survive in cache (rows of a screen buffer lie a multiple of 1 KiB apart and
// would fight over the same cache sets). Tall blocks make each destination row
// a long run: the sixteen destination rows (16 KiB at 256 source rows) stay in
// L1 while they fill, and every destination page is entered once per block
// rather than once per 32 pixels, which is what the quarter turn mostly paid
// for in TLB misses.
inline constexpr uint32_t kTurnCols = 16;
// Both block sizes have to stay multiples of 4, because the loops inside a block step by 4 up to
// its edge.
inline constexpr uint32_t kTurnRows = 256;

// What happens to each word on its way: kept whole with its top byte, reduced to its colors, or
// reduced with bytes 0 and 2 swapped.
enum class Op { Keep, Low, High };

// if constexpr leaves one return per instance, so the choice costs nothing inside the loops.
template <Op O>
inline __m128i apply(__m128i v) noexcept {
    if constexpr (O == Op::Keep) return v;
    if constexpr (O == Op::Low) return _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF));
    if constexpr (O == Op::High) return swap_rb(v);
}
// The same three operations on a single word, for the pixels outside the 4 x 4 squares; both
// overloads must give equal results.
template <Op O>
inline uint32_t apply(uint32_t v) noexcept {
    if constexpr (O == Op::Keep) return v;
    if constexpr (O == Op::Low) return v & 0x00FFFFFFu;
    if constexpr (O == Op::High) return __builtin_bswap32(v) >> 8;
}

// Only for transforms that swap the axes and for four-byte pixels. There, neighbouring source rows
// land in neighbouring destination words, which is what lets a source column be stored as one run
// of four.
template <Op O>
void quarter_turn4(const uint8_t* src, std::size_t stride, uint32_t w, uint32_t h, Transform t,
                   uint32_t* dst) noexcept {
    const orient::Mapping m = orient::mapping_for(t, w, h);
    // The part that divides into squares; for 10 x 7 pixels this is 8 x 4. A size below 4 gives 0
    // and leaves everything to the single-pixel loops.
    const uint32_t w4 = w & ~3u, h4 = h & ~3u;
    const bool reverse = m.step_y < 0;  // destination runs go against the source rows
    for (uint32_t by = 0; by < h4; by += kTurnRows) {
        const uint32_t ey = std::min(by + kTurnRows, h4);
        for (uint32_t bx = 0; bx < w4; bx += kTurnCols) {
            const uint32_t ex = std::min(bx + kTurnCols, w4);
            for (uint32_t y = by; y < ey; y += 4) {
                const uint8_t* row = src + std::size_t{y} * stride;
                for (uint32_t x = bx; x < ex; x += 4) {
                    const uint8_t* p = row + std::size_t{x} * 4;
                    // Four source rows of four pixels. Rows y to y + 3 all exist because y stays
                    // below h4.
                    __m128i r0 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                    __m128i r1 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)));
                    __m128i r2 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride)));
                    __m128i r3 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride)));
                    // A 4 x 4 transpose: the first step interleaves words of two rows, the second
                    // joins the halves, so that c[0] holds the first pixel of r0, r1, r2 and r3 in
                    // that order.
                    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
                    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
                    __m128i c[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                                    _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
                    for (uint32_t i = 0; i < 4; ++i) {
                        // Column x + i holds source rows y .. y + 3.
                        int64_t at = m.base + int64_t{x + i} * m.step_x + int64_t{y} * m.step_y;
                        __m128i v = c[i];
                        // When runs go backwards, source row y has the highest address and y + 3
                        // the lowest. For Rot90 at h = 4, column 0 goes to the words 3, 2, 1, 0:
                        // at is 3, so the vector is reversed and stored from 0.
                        if (reverse) {
                            v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
                            at -= 3;
                        }
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), v);
                    }
                }
            }
        }
    }
    // The columns and rows that do not fill a square.
    auto one = [&](uint32_t x, uint32_t y) {
        // Reads and places one pixel by the same mapping as the squares, so both kinds of pixel
        // meet without a seam.
        const uint32_t v = load_le32(src + std::size_t{y} * stride + std::size_t{x} * 4);
        dst[m.base + int64_t{x} * m.step_x + int64_t{y} * m.step_y] = apply<O>(v);
    };
    // First the right edge beside the squares, then the full-width bottom rows, so no pixel is
    // done twice. For 10 x 7 that is 8 and 30 pixels, which with the 32 in the squares makes 70.
    for (uint32_t y = 0; y < h4; ++y)
        for (uint32_t x = w4; x < w; ++x) one(x, y);
    for (uint32_t y = h4; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) one(x, y);
}
#endif

// Runs a row converter over all rows. The source advances by its stride, the destination by the
// width alone, so padding is dropped here.
template <void (*Row)(const uint8_t* __restrict, uint32_t* __restrict, uint32_t) noexcept>
void rows(const uint8_t* src, const BufferInfo& info, uint32_t* dst) noexcept {
    for (uint32_t y = 0; y < info.height; ++y) {
        Row(src + std::size_t{y} * info.stride, dst + std::size_t{y} * info.width, info.width);
    }
}

}  // namespace

namespace {

// `packed` tells whether the whole buffer has rows without a gap: Xrgb8888 then
// keeps the word as delivered (a part of such a buffer too, so that a window
// reads what the whole conversion would have given).
void convert_rows(const uint8_t* src, const BufferInfo& info, Transform t, uint32_t* dst,
                  bool packed) noexcept {
    // The row loops and vector code take a loaded word to have its first byte lowest; a big-endian
    // build has to stop here.
    static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");
    const bool plain = t == Transform::Normal;
#if defined(__SSE2__)
    // Quarter turns of four-byte pixels take the blocked path. Three-byte pixels, and builds
    // without SSE2, go on to the switch below.
    if (transform_swaps_axes(t) && bytes_per_pixel(info.format) == 4) {
        switch (info.format) {
            case WL_SHM_FORMAT_XRGB8888:
                if (packed) return quarter_turn4<Op::Keep>(src, info.stride, info.width, info.height, t, dst);
                return quarter_turn4<Op::Low>(src, info.stride, info.width, info.height, t, dst);
            case WL_SHM_FORMAT_ABGR8888:
            case WL_SHM_FORMAT_XBGR8888:
                return quarter_turn4<Op::High>(src, info.stride, info.width, info.height, t, dst);
            default:
                return quarter_turn4<Op::Low>(src, info.stride, info.width, info.height, t, dst);
        }
    }
#endif
    switch (info.format) {
        case WL_SHM_FORMAT_XRGB8888:
            // Rows without a gap keep the word as delivered; with a gap only its colors.
            if (packed && plain && std::size_t{info.stride} == std::size_t{info.width} * 4) {
                // Source and destination have the same layout, so one copy does the whole picture.
                // The factors are widened to size_t before they are multiplied.
                std::memcpy(dst, src, std::size_t{info.width} * info.height * 4);
            } else if (packed && plain) {
                // A part of a packed buffer: its own rows do have a gap. A rectangle 100 pixels
                // wide in a 1920-wide buffer copies 400 bytes per row while the source advances
                // 7680.
                for (uint32_t y = 0; y < info.height; ++y)
                    std::memcpy(dst + std::size_t{y} * info.width, src + std::size_t{y} * info.stride,
                                std::size_t{info.width} * 4);
            } else if (packed) {
                // Under SSE2 only flips and half turns arrive here, since the quarter turns have
                // returned already.
                run<AsWord>(src, info, t, dst);
            } else if (plain) {
                rows<row4<Order::Low>>(src, info, dst);
            } else {
                run<LowFirst<4>>(src, info, t, dst);
            }
            return;
        case WL_SHM_FORMAT_ARGB8888:
        default:  // exotic or undefined formats are read with the Xrgb8888 byte order, colors only
            if (plain) {
                rows<row4<Order::Low>>(src, info, dst);
            } else {
                run<LowFirst<4>>(src, info, t, dst);
            }
            return;
        case WL_SHM_FORMAT_ABGR8888:
        case WL_SHM_FORMAT_XBGR8888:
            if (plain) {
                rows<row4<Order::High>>(src, info, dst);
            } else {
                run<HighFirst<4>>(src, info, t, dst);
            }
            return;
        case WL_SHM_FORMAT_BGR888:
            if (plain) {
                // BGR888 has red at the lowest address, so its first byte has to become the high
                // one.
                rows<row3_best<Order::High>>(src, info, dst);
            } else {
                run<HighFirst<3>>(src, info, t, dst);
            }
            return;
        case WL_SHM_FORMAT_RGB888:
            if (plain) {
                // RGB888 is named from the high end of the word: blue comes first in memory and
                // stays lowest.
                rows<row3_best<Order::Low>>(src, info, dst);
            } else {
                run<LowFirst<3>>(src, info, t, dst);
            }
            return;
    }
}

}  // namespace

// dst must have room for width * height words; a quarter turn changes their arrangement but not
// their number.
void convert(const uint8_t* src, const BufferInfo& info, Transform t, uint32_t* dst) noexcept {
    convert_rows(src, info, t, dst, std::size_t{info.stride} == std::size_t{info.width} * 4);
}

// Converts only `rect`, given in the buffer's own orientation, and writes it turned and without
// gaps. The rectangle has to lie inside the buffer, which is not checked here.
void convert_rect(const uint8_t* src, const BufferInfo& info, const SplitRect& rect, Transform t,
                  uint32_t* dst) noexcept {
    // The part keeps the stride of the whole buffer, because stepping down one row still means
    // crossing a full buffer row.
    const BufferInfo part{rect.width, rect.height, info.stride, info.format};
    // The address of the rectangle's first pixel: for x = 10, y = 20, a stride of 7680 and
    // four-byte pixels it is 20 * 7680 + 40 = 153640 bytes in.
    const uint8_t* first =
        src + std::size_t{rect.y} * info.stride + std::size_t{rect.x} * bytes_per_pixel(info.format);
    // Packed is judged by the whole buffer's width. Judged by the part's width, nearly every
    // window would look padded and lose the top byte that the full conversion keeps.
    convert_rows(first, part, t, dst, std::size_t{info.stride} == std::size_t{info.width} * 4);
}

// ---- capture ----------------------------------------------------------------

namespace {

// The capture's own words for a failed step; the system's cause stays beneath.
const char* shm_failure_text(pw::ShmMapping::Failure step) {
    switch (step) {
        case pw::ShmMapping::Failure::Create:
            return "Failed to create memfd";
        case pw::ShmMapping::Failure::Resize:
            return "Failed to resize memfd";
        // Map leaves the switch for the return behind it, so the function returns a text on every
        // path.
        case pw::ShmMapping::Failure::Map:
            break;
    }
    return "Failed to mmap";
}

// The frame callbacks only record what arrived; FrameRun's waits test these fields between
// dispatches. They run on the thread that dispatches the run's queue, so the handler needs no
// lock.
void screencopy_frame_handle_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
                                    uint32_t height, uint32_t stride) {
    auto* h = static_cast<WlrCaptureHandler*>(data);
    if (!known_format_name(format)) {
        // The buffer keeps the announced format: creating it in any other one
        // is a protocol error that would kill the shared connection.
        term::log_warn("WLR Screencopy: unknown wl_shm format {} — assuming Xrgb8888", format_name(format));
    }
    h->buffer = BufferInfo{width, height, stride, format};
}
void screencopy_frame_handle_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<WlrCaptureHandler*>(data)->flags = flags;
}
// The three numbers are the time of the frame, which no capture here uses.
void screencopy_frame_handle_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<WlrCaptureHandler*>(data)->ready = true;
}
void screencopy_frame_handle_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<WlrCaptureHandler*>(data)->failed = true;
}
// Damage is told only for copy_with_damage, and a FrameRun asks for a plain copy.
void screencopy_frame_handle_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t,
                                    uint32_t) {}
// The copy goes through wl_shm, so an offer of a dmabuf is passed over.
void screencopy_frame_handle_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void screencopy_frame_handle_buffer_done(void*, zwlr_screencopy_frame_v1*) {}

// Every event needs a handler, even an empty one: libwayland aborts the process when an event
// arrives for a null entry.
const zwlr_screencopy_frame_v1_listener kScreencopyFrameListener = {
    .buffer = screencopy_frame_handle_buffer,
    .flags = screencopy_frame_handle_flags,
    .ready = screencopy_frame_handle_ready,
    .failed = screencopy_frame_handle_failed,
    .damage = screencopy_frame_handle_damage,
    .linux_dmabuf = screencopy_frame_handle_linux_dmabuf,
    .buffer_done = screencopy_frame_handle_buffer_done,
};

// Saturates instead of wrapping. A width of 0x40000001 at 4 bytes would wrap to 4 and let a tiny
// stride pass the check in wait_buffer; here it becomes 0xFFFFFFFF.
uint32_t mul_sat(uint32_t a, uint32_t b) noexcept {
    const uint64_t p = uint64_t{a} * b;
    return p > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(p);
}

// One capture's protocol objects, released in the order frame, buffer, pool
// before the mapping and the queue go.
struct Session {
    // Declared first, so that it is destroyed last: a queue must outlive the proxies attached to
    // it.
    pw::EventQueue queue;
    pw::Wrapper<zwlr_screencopy_manager_v1> manager;
    pw::Wrapper<wl_shm> shm;
    pw::ShmMapping memory;
    std::shared_ptr<pw::ShmMapping> shared;  // a kept target's memory, copied into again
    pw::Proxy<wl_shm_pool> pool;
    pw::Proxy<wl_buffer> buffer;
    pw::Proxy<zwlr_screencopy_frame_v1> frame;

    // The member order alone would not do for the wrappers and the memory, so everything that
    // refers to something else is let go by hand first.
    ~Session() {
        frame.reset();
        buffer.reset();
        pool.reset();
        manager.reset();
        shm.reset();
        memory = pw::ShmMapping();
    }
};

// One screencopy frame on a queue of its own: the request, the buffer it
// asks for, and the copy into shared memory.
class FrameRun {
  public:
    // A run serves one frame and is not started again; callers that need a second try make a new
    // one.
    FrameRun() = default;
    // The frame's listener holds the handler's address.
    FrameRun(const FrameRun&) = delete;
    FrameRun& operator=(const FrameRun&) = delete;

    // Requests the frame of the whole output, or of a region of it (output-local logical units).
    // Once `cancel_fd` (when given) is readable, the waits fail at once.
    Result<void> begin(const WlrContext& ctx, wl_output* output, const std::optional<SplitRect>& region,
                       int cancel_fd = -1) {
        if (ctx.conn == nullptr || ctx.screencopy_manager == nullptr || ctx.shm == nullptr ||
            output == nullptr) {
            return fail("WLR Screencopy: no screencopy context");
        }
        conn_ = ctx.conn;
        cancel_fd_ = cancel_fd;
        // A private queue means that dispatching for this capture never runs another part's
        // callbacks, and that no other thread consumes this frame's events.
        s_.queue = pw::make_event_queue(ctx.conn);
        if (!s_.queue) return fail("Failed to create a Wayland event queue");
        // Objects made through a wrapper are born on the wrapper's queue. Moving the frame there
        // after its creation would leave a gap in which another thread could dispatch its first
        // event on the shared queue.
        s_.manager = pw::make_wrapper(ctx.screencopy_manager, s_.queue.get());
        s_.shm = pw::make_wrapper(ctx.shm, s_.queue.get());
        if (!s_.manager || !s_.shm) return fail("Failed to create a Wayland proxy wrapper");
        if (region) {
            // The 0 leaves the pointer out of the picture; the region is in the output's logical
            // units, not in buffer pixels.
            s_.frame.reset(zwlr_screencopy_manager_v1_capture_output_region(
                s_.manager.get(), 0, output, static_cast<int32_t>(region->x), static_cast<int32_t>(region->y),
                static_cast<int32_t>(region->width), static_cast<int32_t>(region->height)));
        } else {
            s_.frame.reset(zwlr_screencopy_manager_v1_capture_output(s_.manager.get(), 0, output));
        }
        if (!s_.frame) return fail("WLR Screencopy failed at initialization");
        // Added before this queue is dispatched for the first time, so the buffer announcement
        // cannot be missed.
        zwlr_screencopy_frame_v1_add_listener(s_.frame.get(), &kScreencopyFrameListener, &handler_);
        // Both the deadline of wait_buffer and the time in the log count from here. Runs begun
        // together therefore share one span of 500 ms even when they are awaited one after
        // another.
        start_ = Clock::now();
        return {};
    }

    // The buffer description, within 500 ms of the request, checked.
    Result<BufferInfo> wait_buffer() {
        auto told = pw::dispatch_queue_until_done(
            conn_, s_.queue.get(), start_ + std::chrono::milliseconds(500),
            [this] { return handler_.failed || handler_.buffer || platform::woken(cancel_fd_); }, cancel_fd_);
        if (!told) return std::unexpected(std::move(told.error()));
        // A failure told by the compositor goes first, then cancelling, then the timeout. A buffer
        // that arrived together with the cancel still counts, and the next wait notices the
        // cancel.
        if (handler_.failed) return fail("WLR Screencopy failed at initialization");
        if (!handler_.buffer && platform::woken(cancel_fd_)) return fail("WLR Screencopy cancelled");
        if (!*told) return fail("WLR Screencopy timeout waiting for Buffer info");
        const BufferInfo info = *handler_.buffer;
        const uint32_t bpp = bytes_per_pixel(info.format);
        if (info.width == 0 || info.height == 0) {
            return fail("WLR Screencopy: invalid dimensions {}x{}", info.width, info.height);
        }
        // This check is what the conversion relies on when it reads width * bpp bytes of each row
        // without further tests.
        if (info.stride < mul_sat(info.width, bpp)) {
            return fail("WLR Screencopy: stride {} too small for width {} ({})", info.stride, info.width,
                        format_name(info.format));
        }
        // The pool size and the buffer's fields travel as signed 32-bit values.
        const uint64_t size = uint64_t{info.stride} * info.height;
        // The height is at least 1 here, so the bound on the product bounds the stride too. A 3840
        // x 2160 buffer with a stride of 15360 takes 33177600 bytes, far below the limit.
        if (size > 0x7FFFFFFFu || info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu) {
            return fail("WLR Screencopy: invalid dimensions {}x{}", info.width, info.height);
        }
        return info;
    }

    // Asks for the copy into a fresh shared-memory buffer (or `reuse` when it is
    // large enough); the frame's buffer must have been announced.
    Result<void> request_copy(pw::ShmMapping* reuse) {
        const BufferInfo& info = *handler_.buffer;
        const std::size_t size = std::size_t{info.stride} * info.height;
        // A mapping larger than needed will do: the buffer starts at offset 0 and leaves the rest
        // unused.
        if (reuse != nullptr && reuse->valid() && reuse->size() >= size) {
            borrowed_ = reuse;
        } else {
            pw::ShmMapping::Failure why{};
            auto created = pw::ShmMapping::create("zolt-screencopy", size, &why);
            if (!created) return std::unexpected(std::move(created.error()).context(shm_failure_text(why)));
            pw::ShmMapping fresh = std::move(*created);
            if (reuse != nullptr) {
                *reuse = std::move(fresh);
                // The new mapping replaces the one in the caller's slot, so a later capture finds
                // it there. The caller's object must then stay in place until the copy has been
                // read.
                borrowed_ = reuse;
            } else {
                s_.memory = std::move(fresh);
            }
        }
        const pw::ShmMapping& memory = mapping();
        s_.shared.reset();
        s_.pool.reset(wl_shm_create_pool(s_.shm.get(), memory.fd(), static_cast<int32_t>(memory.size())));
        // The format is passed on as it was announced, even when it has no name here, since the
        // compositor accepts no other for this frame.
        s_.buffer.reset(wl_shm_pool_create_buffer(s_.pool.get(), 0, static_cast<int32_t>(info.width),
                                                  static_cast<int32_t>(info.height),
                                                  static_cast<int32_t>(info.stride), info.format));
        zwlr_screencopy_frame_v1_copy(s_.frame.get(), s_.buffer.get());
        // wait_ready counts its second from this moment.
        copy_asked_ = Clock::now();
        return {};
    }

    // Asks for the copy into `target` when it was made for the buffer the
    // frame announced and nothing reads its memory; it is then taken out.
    bool request_copy_into(CopyTarget& target) {
        // A use count of 1 means that only the target holds the memory. A tile that borrows from
        // it (see tile_from_frame) raises the count, and copying then would change that tile's
        // picture. The description has to match exactly, because the wl_buffer was created for it.
        if (!handler_.buffer || !target.memory || !target.memory->valid() || !target.buffer ||
            target.memory.use_count() != 1 || !(target.info == *handler_.buffer))
            return false;
        borrowed_ = nullptr;
        // Moving the memory out leaves the target empty, which is how request_copies recognises a
        // used target.
        s_.shared = std::move(target.memory);
        s_.pool = std::move(target.pool);
        s_.buffer = std::move(target.buffer);
        zwlr_screencopy_frame_v1_copy(s_.frame.get(), s_.buffer.get());
        copy_asked_ = Clock::now();
        return true;
    }

    // Sends the requests made so far without waiting for an answer.
    void send() const { wl_display_flush(conn_); }

    // The finished copy, within 1 s of the copy request: a stall before the
    // request (the wait for the buffer description) does not shorten it.
    Result<void> wait_ready() {
        // A copy that is ready ends the wait at once; the cancel descriptor ends it early as well,
        // so a stopped capture does not sit out the second.
        auto told = pw::dispatch_queue_until_done(
            conn_, s_.queue.get(), copy_asked_ + std::chrono::seconds(1),
            [this] { return handler_.failed || handler_.ready || platform::woken(cancel_fd_); }, cancel_fd_);
        if (!told) return std::unexpected(std::move(told.error()));
        if (handler_.failed) return fail("WLR Screencopy failed during copy");
        // A copy that finished before the cancel was seen is still delivered.
        if (!handler_.ready && platform::woken(cancel_fd_)) return fail("WLR Screencopy cancelled");
        if (!*told) return fail("WLR Screencopy timeout waiting for Ready");
        const BufferInfo& info = *handler_.buffer;
        // Formats without a name were reported by the buffer callback, so each odd format gives
        // one warning per frame rather than two.
        if (!is_understood(info.format) && known_format_name(info.format)) {
            term::log_warn(
                "Exotic pixel format detected: {} — colors may be wrong. Please report it at {}/issues",
                format_name(info.format), build_info::REPOSITORY);
        }
        return {};
    }

    // The time covers the whole run from begin on, not the copy alone.
    void log_done() const {
        const BufferInfo& info = *handler_.buffer;
        const auto elapsed = Clock::now() - start_;
        const long long ms =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        term::log_step("Capture", "WLR Screencopy: {}ms ({}x{}, {})", ms, info.width, info.height,
                       format_name(info.format));
    }

    // The filled buffer with its memory, moved to `queue`; the run keeps only its frame.
    KeptFrame keep(wl_output* output, wl_event_queue* queue) {
        KeptFrame k;
        k.output = output;
        k.info = *handler_.buffer;
        // The run's own queue goes away with the run, while the pool and buffer live on in the
        // kept frame. They have to change queues first, or they would be left attached to a
        // destroyed one.
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s_.pool.get()), queue);
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s_.buffer.get()), queue);
        k.pool = std::move(s_.pool);
        k.buffer = std::move(s_.buffer);
        // A reused target's memory is already shared; a fresh mapping becomes shared here. Memory
        // borrowed from a caller's cache is covered by neither, so keep belongs to runs that were
        // given no `reuse`.
        k.memory = s_.shared ? std::move(s_.shared) : std::make_shared<pw::ShmMapping>(std::move(s_.memory));
        return k;
    }

    [[nodiscard]] const pw::ShmMapping& mapping() const {
        // At most one of the three holds the copy: a caller's cache slot, a kept target's memory,
        // or the run's own mapping.
        return borrowed_ ? *borrowed_ : s_.shared ? *s_.shared : s_.memory;
    }
    [[nodiscard]] const BufferInfo& info() const { return *handler_.buffer; }
    [[nodiscard]] bool announced() const { return handler_.buffer.has_value(); }

  private:
    wl_display* conn_ = nullptr;
    int cancel_fd_ = -1;
    WlrCaptureHandler handler_;
    Session s_;
    pw::ShmMapping* borrowed_ = nullptr;
    Clock::time_point start_;
    Clock::time_point copy_asked_;
};

// The filled buffer's words, turned by `transform`.
RawCapture converted(const uint8_t* src, const BufferInfo& info, Transform transform, RawCapture out) {
    // The mapping supplies the turned size: a 1920 x 1080 buffer under a quarter turn becomes 1080
    // x 1920.
    const auto m = orient::mapping_for(transform, info.width, info.height);
    // When capture_impl has sized the vector already this changes nothing, and the pages it
    // touched stay in use.
    out.pixels.resize(std::size_t{info.width} * info.height);
    convert(src, info, transform, out.pixels.data());
    out.width = m.dst_width;
    out.height = m.dst_height;
    return out;
}

// A capture turned already: built as an untransformed tile, then the transform recorded.
MonitorTile tile_of(RawCapture oriented, const OutputMeta& meta) {
    // Given as Normal because the pixels are turned already; passing the real transform would have
    // them treated as still to be turned.
    MonitorTile tile = MonitorTile::from_capture(std::move(oriented), meta.output, meta.name, meta.x, meta.y,
                                                 meta.width, meta.height, Transform::Normal);
    tile.transform = meta.transform;
    return tile;
}

// One complete capture, from request to converted words. Each step returns its own error, and the
// run's destructor releases the protocol objects on every path.
Result<RawCapture> capture_impl(const WlrContext& ctx, wl_output* output, Transform transform,
                                int cancel_fd) {
    FrameRun run;
    if (auto r = run.begin(ctx, output, std::nullopt, cancel_fd); !r)
        return std::unexpected(std::move(r.error()));
    auto info = run.wait_buffer();
    if (!info) return std::unexpected(std::move(info.error()));
    if (auto r = run.request_copy(nullptr); !r) return std::unexpected(std::move(r.error()));
    // The compositor copies at its next frame. Meanwhile the copy request goes
    // out and both memories the conversion touches get their pages, so that
    // the conversion after `ready` is a plain copy without page faults.
    run.send();
    run.mapping().prefault(0, run.mapping().size());
    RawCapture out;
    out.pixels.resize(std::size_t{info->width} * info->height);
    if (auto r = run.wait_ready(); !r) return std::unexpected(std::move(r.error()));
    out = converted(run.mapping().data(), *info, transform, std::move(out));
    run.log_done();
    return out;
}

}  // namespace

// The vectors run in parallel, one entry per output asked for. Runs sit behind pointers because a
// frame's listener holds the address of its handler, so a run must not move when the vector grows.
struct OutputCaptures::Runs {
    std::vector<wl_output*> outputs;
    std::vector<std::unique_ptr<FrameRun>> runs;
    std::vector<std::optional<Error>> failed;  // a run that could not go on
    bool copies_requested = false;
};

// The special members are defined here, where Runs is a complete type; unique_ptr needs that to
// destroy it.
OutputCaptures::OutputCaptures(std::unique_ptr<Runs> runs) : runs_(std::move(runs)) {}
OutputCaptures::OutputCaptures(OutputCaptures&&) noexcept = default;
OutputCaptures& OutputCaptures::operator=(OutputCaptures&&) noexcept = default;
OutputCaptures::~OutputCaptures() = default;

Result<OutputCaptures> OutputCaptures::start(const WlrContext& ctx, const std::vector<wl_output*>& outputs) {
    auto r = std::make_unique<Runs>();
    for (wl_output* output : outputs) {
        r->outputs.push_back(output);
        r->runs.push_back(std::make_unique<FrameRun>());
        auto begun = r->runs.back()->begin(ctx, output, std::nullopt);
        // An output that cannot begin keeps its error in its slot and does not stop the others.
        // Only an empty list makes start itself fail.
        r->failed.push_back(begun ? std::nullopt : std::optional(std::move(begun.error())));
    }
    if (r->runs.empty()) return fail("WLR Screencopy: no output to capture");
    return OutputCaptures(std::move(r));
}

void OutputCaptures::request_copies(std::vector<CopyTarget>* reuse) {
    // A second call does nothing, so finish can call this whether or not the caller did so before.
    if (std::exchange(runs_->copies_requested, true)) return;
    const std::size_t n = runs_->runs.size();
    auto& failed = runs_->failed;
    // Every copy is asked for before the first is awaited: the compositor
    // fills them all in its next frame.
    for (std::size_t i = 0; i < n; ++i) {
        if (failed[i]) continue;
        FrameRun& run = *runs_->runs[i];
        // The waits run in turn but their deadlines were set at begin, so a slow output does not
        // add a fresh 500 ms for each one behind it.
        if (auto info = run.wait_buffer(); !info) {
            failed[i] = std::move(info.error());
        } else if (reuse && std::any_of(reuse->begin(), reuse->end(),
                                        [&run](CopyTarget& t) { return run.request_copy_into(t); })) {
            // Removes the target just used, now without memory, so the next run does not look at
            // it again. Targets that nobody took stay with the caller.
            std::erase_if(*reuse, [](const CopyTarget& t) { return !t.memory; });
        } else if (auto r = run.request_copy(nullptr); !r) {
            failed[i] = std::move(r.error());
        }
    }
    // The flush pushes out requests still held in the connection's send buffer, so the compositor
    // can start before anyone waits.
    for (std::size_t i = 0; i < n; ++i)
        if (!failed[i]) runs_->runs[i]->send();
}

// One entry per output in the order given to start. An output that failed or has not been
// described yet gets an empty BufferInfo, so positions still match.
std::vector<std::pair<wl_output*, BufferInfo>> OutputCaptures::announced() const {
    std::vector<std::pair<wl_output*, BufferInfo>> out;
    for (std::size_t i = 0; i < runs_->runs.size(); ++i) {
        const FrameRun& run = *runs_->runs[i];
        const bool known = !runs_->failed[i] && run.announced();
        out.emplace_back(runs_->outputs[i], known ? run.info() : BufferInfo{});
    }
    return out;
}

// Lists only mappings that exist, so positions do not match the outputs here. The spans are
// borrowed: they hold as long as the run or the kept frame owns the memory.
std::vector<std::span<const std::byte>> OutputCaptures::memory() const {
    std::vector<std::span<const std::byte>> out;
    for (std::size_t i = 0; i < runs_->runs.size(); ++i) {
        if (runs_->failed[i] || !runs_->runs[i]->announced()) continue;
        const auto& m = runs_->runs[i]->mapping();
        if (m.valid()) out.emplace_back(reinterpret_cast<const std::byte*>(m.data()), m.size());
    }
    return out;
}

std::vector<Result<KeptFrame>> OutputCaptures::finish(wl_event_queue* queue) {
    // Covers callers that went straight from start to finish.
    request_copies();
    const std::size_t n = runs_->runs.size();
    // The errors are taken out for good, so announced and memory, which look them up by index,
    // belong before finish.
    std::vector<std::optional<Error>> failed = std::move(runs_->failed);
    std::vector<Result<KeptFrame>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        FrameRun& run = *runs_->runs[i];
        if (!failed[i]) {
            // Each copy has one second from its own request. As those requests were made close
            // together, several stalled outputs run out at nearly the same time, not one second
            // after another.
            if (auto r = run.wait_ready(); !r) failed[i] = std::move(r.error());
        }
        if (failed[i]) {
            out.emplace_back(std::unexpected(std::move(*failed[i])));
            continue;
        }
        run.log_done();
        // From here the result owns the memory and the buffer, and they outlive this object.
        out.emplace_back(run.keep(runs_->outputs[i], queue));
    }
    return out;
}

// Makes a tile from a kept frame, without copying when the buffer already has the tile's layout.
// Otherwise the pixels are converted into a vector of the tile's own and the frame's memory is not
// held.
MonitorTile tile_from_frame(const KeptFrame& frame, const OutputMeta& meta) {
    const BufferInfo& info = frame.info;
    const std::size_t words = std::size_t{info.width} * info.height;
    // Packed Xrgb8888 words are kept as delivered, so the buffer is the tile.
    const bool in_place = info.format == WL_SHM_FORMAT_XRGB8888 && meta.transform == Transform::Normal &&
                          std::size_t{info.stride} == std::size_t{info.width} * 4 &&
                          frame.memory->size() >= words * 4;
    if (!in_place) return tile_of(converted(frame.memory->data(), info, meta.transform, RawCapture{}), meta);
    // Built without pixels; the sizes come from the buffer, and the words are reached through
    // `borrowed` instead.
    MonitorTile tile = tile_of(RawCapture{{}, info.width, info.height}, meta);
    tile.borrowed = {reinterpret_cast<const uint32_t*>(frame.memory->data()), words};
    // Sharing ownership keeps the mapping alive as long as the tile. It also keeps
    // request_copy_into from filling the memory again while the tile is in use.
    tile.keeper = frame.memory;
    return tile;
}

// Gives the picture in the buffer's orientation, without turning it and without a way to cancel.
Result<RawCapture> capture_output(const WlrContext& ctx, wl_output* output) {
    return capture_impl(ctx, output, Transform::Normal, -1);
}

// The turn happens during the conversion out of shared memory, so the pixels are written only
// once.
Result<MonitorTile> capture_output_tile(const WlrContext& ctx, const OutputMeta& meta, int cancel_fd) {
    auto oriented = capture_impl(ctx, meta.output, meta.transform, cancel_fd);
    if (!oriented) return std::unexpected(std::move(oriented.error()));
    return tile_of(std::move(*oriented), meta);
}

// Captures again and again until equal pictures have spanned SETTLE_QUIET, or until SETTLE_BOUND
// has passed; in the second case the latest picture is returned although it may still be changing.
// A later capture that fails or is cancelled makes the whole call fail.
Result<MonitorTile> capture_settled_tile(const WlrContext& ctx, const OutputMeta& meta, int cancel_fd,
                                         Clock::time_point* asked_at) {
    const auto start = Clock::now();
    auto last = capture_output_tile(ctx, meta, cancel_fd);
    if (!last) return last;
    auto last_asked = start;
    auto still_since = Clock::now();
    while (Clock::now() - start < SETTLE_BOUND) {
        // Taken before the request: whatever the output showed earlier is then certain to be in
        // the copy, which a time taken after the capture could not promise.
        const auto asked = Clock::now();
        auto next = capture_output_tile(ctx, meta, cancel_fd);
        if (!next) return next;
        // The sizes are compared first; an output that changed mode would otherwise let std::equal
        // run past the shorter picture.
        const bool same = next->width == last->width && next->height == last->height &&
                          std::equal(next->pixels.begin(), next->pixels.end(), last->pixels.begin());
        // The newest copy is kept even when it equals the one before, so that it and its time
        // belong together.
        last = std::move(next);
        last_asked = asked;
        // A change restarts the quiet span from the end of this capture. One equal pair is not
        // enough when captures come faster than SETTLE_QUIET.
        if (!same)
            still_since = Clock::now();
        else if (Clock::now() - still_since >= SETTLE_QUIET)
            break;
    }
    if (asked_at) *asked_at = last_asked;
    return last;
}

// ---- damage watch -------------------------------------------------------------

namespace {

// copy_with_damage and the damage event.
constexpr uint32_t WITH_DAMAGE_SINCE = 2;

// The smallest rectangle around both: {0, 0, 10, 10} and {20, 5, 5, 5} give {0, 0, 25, 10}. Area
// between the two is included.
SplitRect joined(const std::optional<SplitRect>& a, const SplitRect& b) {
    if (!a) return b;
    const uint64_t x0 = std::min(a->x, b.x), y0 = std::min(a->y, b.y);
    // The far edges are summed in 64 bits, since x + width of two 32-bit values can exceed the
    // range; the extent is cut back at the end.
    const uint64_t x1 = std::max(uint64_t{a->x} + a->width, uint64_t{b.x} + b.width);
    const uint64_t y1 = std::max(uint64_t{a->y} + a->height, uint64_t{b.y} + b.height);
    return {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
            static_cast<uint32_t>(std::min<uint64_t>(x1 - x0, UINT32_MAX)),
            static_cast<uint32_t>(std::min<uint64_t>(y1 - y0, UINT32_MAX))};
}

}  // namespace

// One watched output: its frame in flight and the buffer every fill copies into.
struct DamageWatch::Output {
    // Frame and sync callbacks receive only the Output, and reach the watch's reports and objects
    // through this pointer.
    DamageWatch* watch = nullptr;
    wl_output* output = nullptr;
    pw::Proxy<zwlr_screencopy_frame_v1> frame;
    // What `buffer` was made for; a later announcement is compared with it.
    BufferInfo info;
    pw::ShmMapping memory;
    pw::Proxy<wl_shm_pool> pool;
    pw::Proxy<wl_buffer> buffer;
    // Round trips sent after the caller's own drawing, not answered yet.
    std::vector<pw::Proxy<wl_callback>> syncs;
    std::optional<SplitRect> damage;  // the frame in flight's damage so far
    bool first = true;                // the frame in flight gives the first fill
    bool own = false;                 // the caller's drawing reached the compositor since the last fill
    bool gone = false;                // forgotten, or a frame failed

    void stop() {
        // Set first and never cleared. arm does nothing for such an output, so no new frame
        // follows.
        gone = true;
        // Destroying the callbacks and the frame ends their events, so none arrives for an output
        // the caller has dropped.
        syncs.clear();
        frame.reset();
        buffer.reset();
        pool.reset();
    }
};

// The listeners run on the watch's thread, with the watch's lock held.
struct DamageWatch::Events {
    // Gets the buffer ready for the announced frame and asks for the copy. The same buffer serves
    // fill after fill; a new one is made only at first and when the size, stride or format
    // changes.
    static void buffer(void* data, zwlr_screencopy_frame_v1* frame, uint32_t format, uint32_t width,
                       uint32_t height, uint32_t stride) {
        auto* o = static_cast<Output*>(data);
        const BufferInfo info{width, height, stride, format};
        const uint64_t size = uint64_t{stride} * height;
        if (!o->buffer || !(info == o->info)) {
            // The old buffer and pool go before the memory they describe.
            o->buffer.reset();
            o->pool.reset();
            o->memory = pw::ShmMapping();
            // An empty or oversized description never reaches the pool request, whose size is a
            // signed 32-bit value.
            auto memory = size > 0 && size <= 0x7FFFFFFFu ? pw::ShmMapping::create("zolt-watch", size)
                                                          : Result<pw::ShmMapping>(fail("no buffer"));
            if (!memory) {
                // stop destroys the frame this event came from, so the function has to leave
                // without touching it again.
                o->stop();
                return;
            }
            o->memory = std::move(*memory);
            o->info = info;
            o->pool.reset(
                wl_shm_create_pool(o->watch->shm_.get(), o->memory.fd(), static_cast<int32_t>(size)));
            o->buffer.reset(wl_shm_pool_create_buffer(o->pool.get(), 0, static_cast<int32_t>(width),
                                                      static_cast<int32_t>(height),
                                                      static_cast<int32_t>(stride), format));
        }
        // Unlike a plain copy, this one waits until the output has damage. On a still screen the
        // frame just stays in flight and costs nothing.
        zwlr_screencopy_frame_v1_copy_with_damage(frame, o->buffer.get());
    }
    static void flags(void*, zwlr_screencopy_frame_v1*, uint32_t) {}
    static void ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
        auto* o = static_cast<Output*>(data);
        // The damage is dropped for a first fill, which has no earlier picture to differ from, and
        // for one that holds the caller's own drawing.
        if (!o->first && !o->own && o->damage) o->watch->reports_.push_back({o->output, *o->damage});
        o->first = false;
        o->own = false;
        o->damage.reset();
        // Asks for the next frame straight away, so that the watch goes on; this also replaces the
        // frame whose event is being handled.
        o->watch->arm(*o);
    }
    // A failed frame ends the watch of this output only; the others go on.
    static void failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Output*>(data)->stop(); }
    static void damage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t width,
                       uint32_t height) {
        auto* o = static_cast<Output*>(data);
        // One frame may bring several damage events; they are gathered into one rectangle until
        // `ready`.
        o->damage = joined(o->damage, SplitRect{x, y, width, height});
    }
    static void linux_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
    static void buffer_done(void*, zwlr_screencopy_frame_v1*) {}

    static constexpr zwlr_screencopy_frame_v1_listener frame_listener = {
        .buffer = buffer,
        .flags = flags,
        .ready = ready,
        .failed = failed,
        .damage = damage,
        .linux_dmabuf = linux_dmabuf,
        .buffer_done = buffer_done,
    };

    // The compositor has taken the caller's drawing: frames drawn from now on hold it.
    static void synced(void* data, wl_callback* callback, uint32_t) {
        auto* o = static_cast<Output*>(data);
        // Marks the fill that comes next, and its `ready` clears the mark again.
        o->own = true;
        // The answered callback is destroyed by its address; others still under way are left in
        // place.
        std::erase_if(o->syncs, [callback](const auto& s) { return s.get() == callback; });
    }
    static constexpr wl_callback_listener sync_listener = {.done = synced};
};

// Sets up the queue, the wrappers and one armed frame per output, and starts the thread last. No
// lock is needed until then, because nothing dispatches the queue yet.
Result<std::unique_ptr<DamageWatch>> DamageWatch::start(const WlrContext& ctx,
                                                        const std::vector<wl_output*>& outputs) {
    if (ctx.conn == nullptr || ctx.screencopy_manager == nullptr || ctx.shm == nullptr)
        return fail("WLR Screencopy: no screencopy context");
    // Sending a request that the bound version does not have is a protocol error and would end the
    // connection for the whole process.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(ctx.screencopy_manager)) < WITH_DAMAGE_SINCE)
        return fail("WLR Screencopy: the compositor does not copy with damage");
    std::unique_ptr<DamageWatch> w(new DamageWatch());
    w->conn_ = ctx.conn;
    w->queue_ = pw::make_event_queue(ctx.conn);
    if (!w->queue_) return fail("Failed to create a Wayland event queue");
    w->display_ = pw::make_wrapper(ctx.conn, w->queue_.get());
    w->manager_ = pw::make_wrapper(ctx.screencopy_manager, w->queue_.get());
    w->shm_ = pw::make_wrapper(ctx.shm, w->queue_.get());
    if (!w->display_ || !w->manager_ || !w->shm_) return fail("Failed to create a Wayland proxy wrapper");
    auto cancel = platform::make_wake_fd();
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    w->cancel_ = std::move(*cancel);
    for (wl_output* out : outputs) {
        // Held by pointer because the listeners keep the address; it has to stay the same while
        // the vector grows.
        auto o = std::make_unique<Output>();
        o->watch = w.get();
        o->output = out;
        // An output whose frame cannot be made is marked gone and does not make start fail;
        // watched() leaves it out.
        w->arm(*o);
        w->outputs_.push_back(std::move(o));
    }
    try {
        // The descriptor is passed as a plain number; the watch owns it and joins the thread
        // before closing it.
        w->thread_ = std::jthread([self = w.get(), fd = w->cancel_.get()] { self->serve(fd); });
    } catch (const std::system_error& e) {
        return fail("cannot start a watch thread: {}", e.what());
    }
    return w;
}

DamageWatch::~DamageWatch() {
    // Both tests allow for a watch that start gave up halfway, without a descriptor or without a
    // thread.
    if (cancel_) platform::wake(cancel_.get());
    // After the join no callback can run any more, so the outputs are stopped without the lock.
    if (thread_.joinable()) thread_.join();
    // Every proxy on the queue goes before it.
    for (auto& o : outputs_) o->stop();
}

// Dispatches the queue until cancelled. A broken connection ends the thread without a word to the
// caller; reports collected so far can still be taken.
void DamageWatch::serve(int cancel_fd) {
    // The loop's reads never wait for this thread: a thread that has asked to
    // read holds every other reader until it reads, and this one would do so
    // only once the scheduler gets to it. So it asks only once the connection
    // has something for somebody, and reads at once. What the loop's own reads
    // queue for it is dispatched within a poll period at the latest.
    constexpr int POLL_MS = 10;
    const int fd = wl_display_get_fd(conn_);
    while (!platform::woken(cancel_fd)) {
        {
            // Held only while callbacks run. Holding it through the poll as well would make take()
            // and the other calls wait up to a poll period.
            std::lock_guard lock(m_);
            if (wl_display_dispatch_queue_pending(conn_, queue_.get()) < 0) return;
        }
        // EAGAIN means that the socket is full; the rest goes out on a later round, so it is no
        // reason to stop.
        if (wl_display_flush(conn_) < 0 && errno != EAGAIN) return;
        pollfd pfd[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int rc;
        do {
            // The timeout covers events that another thread has read from the socket and queued
            // here, because those do not make the descriptor readable for this poll.
            rc = ::poll(pfd, 2, POLL_MS);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0 || (pfd[0].revents & (POLLERR | POLLHUP))) return;
        // A result other than 0 means that events are waiting on the queue already; the next round
        // dispatches them. After a 0 the read has to follow, or other readers would be held up.
        if ((pfd[0].revents & POLLIN) && wl_display_prepare_read_queue(conn_, queue_.get()) == 0) {
            if (wl_display_read_events(conn_) < 0) return;
        }
    }
}

// Requests the next frame of an output. The caller holds the lock, or is start before the thread
// exists.
void DamageWatch::arm(Output& o) {
    if (o.gone) return;
    // One logical pixel: the copy costs nothing, the damage covers the output.
    o.frame.reset(zwlr_screencopy_manager_v1_capture_output_region(manager_.get(), 0, o.output, 0, 0, 1, 1));
    if (!o.frame) {
        o.stop();
        return;
    }
    // The listener is in place before the queue is dispatched again, so the buffer announcement is
    // not lost.
    zwlr_screencopy_frame_v1_add_listener(o.frame.get(), &Events::frame_listener, &o);
}

// Call this after the requests that draw. The compositor handles a connection's requests in order,
// so the answer to the sync shows that it has taken that drawing.
void DamageWatch::own_drawing(wl_output* output) {
    std::lock_guard lock(m_);
    for (auto& o : outputs_) {
        if (o->output != output || o->gone) continue;
        // Made through the display's wrapper, so the answer arrives on the watch's queue and is
        // handled under the lock.
        pw::Proxy<wl_callback> sync(wl_display_sync(display_.get()));
        if (!sync) return;
        wl_callback_add_listener(sync.get(), &Events::sync_listener, o.get());
        o->syncs.push_back(std::move(sync));
    }
}

// Treats the frames now in flight as first fills, so whatever damage they bring is not reported,
// and discards what is still waiting to be taken.
void DamageWatch::leave_out_next() {
    std::lock_guard lock(m_);
    for (auto& o : outputs_) o->first = true;
    reports_.clear();
}

// Stops the frame and removes the reports that name the output, so a later take() cannot return a
// pointer to an output the caller is about to destroy.
void DamageWatch::forget(wl_output* output) {
    std::lock_guard lock(m_);
    for (auto& o : outputs_)
        if (o->output == output) o->stop();
    std::erase_if(reports_, [output](const Report& r) { return r.output == output; });
}

std::vector<DamageWatch::Report> DamageWatch::take() {
    std::lock_guard lock(m_);
    // The swap empties the list under the lock, so a report is handed out once.
    return std::exchange(reports_, {});
}

// A copy of the list at this moment; an output may drop out right after the lock is released.
std::vector<wl_output*> DamageWatch::watched() const {
    std::lock_guard lock(m_);
    std::vector<wl_output*> out;
    for (const auto& o : outputs_)
        if (!o->gone) out.push_back(o->output);
    return out;
}

// Learns the tiles' pixel sizes from the buffer announcements alone. No copy is asked for; the
// frames are dropped when the function returns.
Result<std::vector<MonitorTile>> output_layout(const WlrContext& ctx,
                                               const std::vector<OutputMeta>& outputs) {
    // Every frame is requested before the first answer is awaited: one round trip for all.
    std::vector<std::unique_ptr<FrameRun>> runs;
    runs.reserve(outputs.size());
    for (const OutputMeta& o : outputs) {
        runs.push_back(std::make_unique<FrameRun>());
        if (auto r = runs.back()->begin(ctx, o.output, std::nullopt); !r)
            return std::unexpected(std::move(r.error()));
    }
    std::vector<MonitorTile> tiles;
    tiles.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto info = runs[i]->wait_buffer();
        if (!info) return std::unexpected(std::move(info.error()));
        const OutputMeta& o = outputs[i];
        // Announced sizes are in the output's own orientation and have to be turned to give the
        // tile's.
        const auto m = orient::mapping_for(o.transform, info->width, info->height);
        // Built as capture_output_tile builds the captured tile, without its pixels.
        MonitorTile tile = MonitorTile::from_capture(RawCapture{{}, m.dst_width, m.dst_height}, o.output,
                                                     o.name, o.x, o.y, o.width, o.height, Transform::Normal);
        tile.transform = o.transform;
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

namespace {

// The whole-logical-unit rectangle around a window of a tile whose pixels are
// a whole multiple of its logical size, or none for any other scale (the
// compositor would round a fractional region in ways of its own).
struct RegionPlan {
    SplitRect logical;  // output-local logical units
    SplitRect window;   // the tile pixels it covers
};
// Widens a window to whole logical units, since a region request can name nothing finer. Without a
// plan the caller captures the whole output.
std::optional<RegionPlan> plan_region(const MonitorTile& tile, const SplitRect& window) {
    if (tile.logical_width < 1 || tile.logical_height < 1) return std::nullopt;
    // Compositors place the region of a quarter-turned output by the turn or by
    // its inverse (sway reads the opposite turn's rectangle); every other
    // transform is its own inverse, so only those two take the whole output.
    if (tile.transform == Transform::Rot90 || tile.transform == Transform::Rot270) return std::nullopt;
    const auto lw = static_cast<uint32_t>(tile.logical_width);
    const auto lh = static_cast<uint32_t>(tile.logical_height);
    // Both axes have to give the same whole factor: 3840 x 2160 over 1920 x 1080 gives k = 2,
    // while 2560 over 2048 leaves a remainder and gets no plan.
    if (tile.width % lw != 0) return std::nullopt;
    const uint32_t k = tile.width / lw;
    if (k == 0 || uint64_t{lh} * k != tile.height) return std::nullopt;
    // Starts round down and ends round up. With k = 2 the window {5, 7, 4, 3} becomes the logical
    // {2, 3, 3, 2}, which covers the pixels {4, 6, 6, 4}.
    const uint32_t x0 = window.x / k, y0 = window.y / k;
    const uint32_t x1 = (window.x + window.width + k - 1) / k, y1 = (window.y + window.height + k - 1) / k;
    return RegionPlan{{x0, y0, x1 - x0, y1 - y0}, {x0 * k, y0 * k, (x1 - x0) * k, (y1 - y0) * k}};
}

}  // namespace

// Captures one window per request and returns the results in the same order. It passes over the
// requests three times: to begin every frame, to check every description and ask for every copy,
// and to wait and convert. A failure of any request fails the call.
Result<std::vector<RegionPixels>> capture_output_regions(const WlrContext& ctx,
                                                         const std::vector<RegionRequest>& requests,
                                                         ShmCache* cache) {
    struct Job {
        std::unique_ptr<FrameRun> run = std::make_unique<FrameRun>();
        std::optional<RegionPlan> plan;
        SplitRect source;  // the part of the announced buffer that turns into the window
    };
    std::vector<std::unique_ptr<Job>> jobs;
    jobs.reserve(requests.size());
    // The buffer the whole output would be captured in, in its own orientation.
    const auto whole_size = [](const MonitorTile& t) {
        return transform_swaps_axes(t.transform) ? std::pair{t.height, t.width}
                                                 : std::pair{t.width, t.height};
    };
    for (const RegionRequest& rq : requests) {
        auto job = std::make_unique<Job>();
        // A request without a plan begins as a whole-output frame at once.
        job->plan = plan_region(*rq.tile, rq.window);
        if (auto r = job->run->begin(ctx, rq.meta->output,
                                     job->plan ? std::optional(job->plan->logical) : std::nullopt);
            !r) {
            return std::unexpected(std::move(r.error()));
        }
        jobs.push_back(std::move(job));
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = *jobs[i];
        const MonitorTile& tile = *requests[i].tile;
        // The size is compared in the buffer's orientation, so a quarter-turned tile has its width
        // and height exchanged.
        const auto [W, H] = whole_size(tile);
        auto info = job.run->wait_buffer();
        if (job.plan) {
            const SplitRect want = source_rect(tile.transform, W, H, job.plan->window);
            // The announced size is the only sign of how the compositor read the region. When it
            // matches, the whole buffer is the window.
            if (info && info->width == want.width && info->height == want.height) {
                job.source = SplitRect{0, 0, want.width, want.height};
                continue;
            }
            // The compositor read the region otherwise: take the whole output instead.
            job.plan.reset();
            // A frame cannot be asked for a different area, so a new run takes its place; the old
            // one's objects go with it.
            job.run = std::make_unique<FrameRun>();
            if (auto r = job.run->begin(ctx, requests[i].meta->output, std::nullopt); !r)
                return std::unexpected(std::move(r.error()));
            info = job.run->wait_buffer();
        }
        if (!info) return std::unexpected(std::move(info.error()));
        // The window was planned for the layout's size. After a mode change in between it could
        // lie outside the new buffer, so the capture is refused.
        if (info->width != W || info->height != H) {
            return fail("WLR Screencopy: output {} changed size", requests[i].meta->name);
        }
        // For a whole-output buffer only this part will be converted; it is the requested window
        // carried back through the transform.
        job.source = source_rect(tile.transform, W, H, requests[i].window);
    }
    // Grown before any slot's address is handed out, since a later resize would move the mappings
    // that the runs refer to. It is never made smaller here.
    if (cache != nullptr && cache->size() < jobs.size()) cache->resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Slot i serves request i, so calls that repeat the same requests find mappings of a
        // fitting size.
        if (auto r = jobs[i]->run->request_copy(cache ? &(*cache)[i] : nullptr); !r)
            return std::unexpected(std::move(r.error()));
    }
    std::vector<RegionPixels> out;
    out.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = *jobs[i];
        if (auto r = job.run->wait_ready(); !r) return std::unexpected(std::move(r.error()));
        RegionPixels px;
        // With a plan the window returned is the widened one, which may be larger than the one
        // asked for. Callers have to use this rectangle and not their own.
        px.window = job.plan ? job.plan->window : requests[i].window;
        px.pixels.resize(std::size_t{px.window.width} * px.window.height);
        // Converted straight from the mapping; the cache slot may be overwritten by the next
        // capture after this.
        convert_rect(job.run->mapping().data(), job.run->info(), job.source, requests[i].tile->transform,
                     px.pixels.data());
        job.run->log_done();
        out.push_back(std::move(px));
    }
    return out;
}

// Serves several groups of points from one set of requests. An output needed by two groups is
// requested once for each, so every canvas owns its pixels.
Result<std::vector<WindowCanvas>> capture_windows_each(const WlrContext& ctx,
                                                       const std::vector<OutputMeta>& outputs,
                                                       const std::vector<std::vector<ProbePoint>>& groups,
                                                       int32_t radius, ShmCache* cache) {
    auto layout = output_layout(ctx, outputs);
    if (!layout) return std::unexpected(std::move(layout.error()));
    // Every group's windows are requested at once: the compositor serves them
    // all from the same frame.
    std::vector<WindowCanvas> canvases(groups.size());
    std::vector<RegionRequest> requests;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        canvases[g].windows = plan_windows(*layout, groups[g], radius);
        // Only tiles with a window are requested. The requests point into `outputs` and `layout`,
        // which therefore stay unchanged until the captures are done.
        for (std::size_t i = 0; i < layout->size(); ++i)
            if (canvases[g].windows[i])
                requests.push_back({&outputs[i], &(*layout)[i], *canvases[g].windows[i]});
    }
    auto got = capture_output_regions(ctx, requests, cache);
    if (!got) return std::unexpected(std::move(got.error()));
    std::size_t k = 0;
    for (WindowCanvas& canvas : canvases) {
        // The layout holds no pixels, so a copy for each group costs little.
        canvas.tiles = *layout;
        for (std::size_t i = 0; i < canvas.tiles.size(); ++i) {
            if (!canvas.windows[i]) continue;
            // Replaced by what was captured: the samplers index the pixels by this rectangle, and
            // the planned one would give the wrong row length after widening.
            canvas.windows[i] = (*got)[k].window;
            canvas.tiles[i].pixels = std::move((*got)[k].pixels);
            // Counts only tiles with a window, in the same group and tile order in which the
            // requests were made; that order is the only link between the two lists.
            ++k;
        }
    }
    return canvases;
}

Result<WindowCanvas> capture_windows(const WlrContext& ctx, const std::vector<OutputMeta>& outputs,
                                     const std::vector<ProbePoint>& points, int32_t radius, ShmCache* cache) {
    auto each = capture_windows_each(ctx, outputs, {points}, radius, cache);
    if (!each) return std::unexpected(std::move(each.error()));
    // One group went in, so exactly one canvas came out.
    return std::move(each->front());
}

// Describes this file's listener together with the protocol interface and the highest version the
// caller binds, so the two can be compared outside this file.
platform::wayland::ListenerTable screencopy_frame_listener_table(uint32_t bound_max) {
    return platform::wayland::listener_table("zwlr_screencopy_frame_v1", &zwlr_screencopy_frame_v1_interface,
                                             kScreencopyFrameListener, bound_max);
}

}  // namespace zolt::core::capture::wlr

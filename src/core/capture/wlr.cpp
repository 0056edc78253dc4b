#include "core/capture/wlr.hpp"

#include <fmt/format.h>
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
#include <chrono>
#include <cstring>
#include <utility>

#include "build_info.hpp"
#include "core/capture/orient.hpp"
#include "core/terminal.hpp"
#include "platform/wayland/proxy.hpp"
#include "platform/wayland/queue.hpp"
#include "platform/wayland/shm.hpp"

namespace zolt::core::capture::wlr {

namespace term = core::terminal;
namespace pw = platform::wayland;
using Clock = std::chrono::steady_clock;

namespace {

struct FormatName {
    uint32_t code;
    const char* name;
};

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

std::optional<std::string_view> known_format_name(uint32_t format) noexcept {
    for (const auto& f : kFormats) {
        if (f.code == format) return std::string_view(f.name);
    }
    return std::nullopt;
}

std::string format_name(uint32_t format) {
    if (auto n = known_format_name(format)) return std::string(*n);
    return fmt::format("Unknown({})", format);
}

uint32_t bytes_per_pixel(uint32_t format) noexcept {
    return format == WL_SHM_FORMAT_BGR888 || format == WL_SHM_FORMAT_RGB888 ? 3 : 4;
}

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

inline uint32_t load_le32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

// Each reader turns the bytes of pixel x of one row into a word.
struct AsWord {  // the little-endian word as delivered
    const uint8_t* row;
    uint32_t operator()(uint32_t x) const noexcept { return load_le32(row + std::size_t{x} * 4); }
};
template <uint32_t Bpp>
struct LowFirst {  // b2 << 16 | b1 << 8 | b0
    const uint8_t* row;
    uint32_t operator()(uint32_t x) const noexcept {
        const uint8_t* p = row + std::size_t{x} * Bpp;
        return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
};
template <uint32_t Bpp>
struct HighFirst {  // b0 << 16 | b1 << 8 | b2
    const uint8_t* row;
    uint32_t operator()(uint32_t x) const noexcept {
        const uint8_t* p = row + std::size_t{x} * Bpp;
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
};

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

inline uint32_t order24(uint32_t low_first, Order o) noexcept {
    return o == Order::Low ? low_first & 0x00FFFFFFu : __builtin_bswap32(low_first) >> 8;
}

#if defined(__SSE2__)
// Swaps bytes 0 and 2 of every lane and clears byte 3: b0 << 16 | b1 << 8 | b2.
inline __m128i swap_rb(__m128i v) noexcept {
    const __m128i lo = _mm_set1_epi32(0xFF);
    const __m128i mid = _mm_set1_epi32(0xFF00);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, lo), 16), _mm_and_si128(v, mid)),
                        _mm_and_si128(_mm_srli_epi32(v, 16), lo));
}
template <Order O>
inline __m128i order24(__m128i v) noexcept {
    return O == Order::Low ? _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF)) : swap_rb(v);
}
#endif

template <Order O>
void row4(const uint8_t* __restrict src, uint32_t* __restrict dst, uint32_t w) noexcept {
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 4 <= w; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t{x} * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), order24<O>(v));
    }
#endif
    for (; x < w; ++x) dst[x] = order24(load_le32(src + std::size_t{x} * 4), O);
}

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
    const __m128i shuffle = O == Order::Low
                                ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                : _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    uint32_t x = 0;
    for (; x + 6 <= w; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t{x} * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_shuffle_epi8(v, shuffle));
    }
    for (; x < w; ++x) {
        const uint8_t* p = src + std::size_t{x} * 3;
        dst[x] = order24(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16, O);
    }
}

bool has_ssse3() noexcept {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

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
enum class Op { Keep, Low, High };

template <Op O>
inline __m128i apply(__m128i v) noexcept {
    if constexpr (O == Op::Keep) return v;
    if constexpr (O == Op::Low) return _mm_and_si128(v, _mm_set1_epi32(0x00FFFFFF));
    if constexpr (O == Op::High) return swap_rb(v);
}
template <Op O>
inline uint32_t apply(uint32_t v) noexcept {
    if constexpr (O == Op::Keep) return v;
    if constexpr (O == Op::Low) return v & 0x00FFFFFFu;
    if constexpr (O == Op::High) return __builtin_bswap32(v) >> 8;
}

template <Op O>
void quarter_turn4(const uint8_t* src, std::size_t stride, uint32_t w, uint32_t h, Transform t,
                   uint32_t* dst) noexcept {
    const orient::Mapping m = orient::mapping_for(t, w, h);
    const uint32_t w4 = w & ~3u, h4 = h & ~3u;
    const bool reverse = m.step_y < 0;  // destination runs go against the source rows
    for (uint32_t by = 0; by < h4; by += orient::kBlock) {
        const uint32_t ey = std::min(by + orient::kBlock, h4);
        for (uint32_t bx = 0; bx < w4; bx += orient::kBlock) {
            const uint32_t ex = std::min(bx + orient::kBlock, w4);
            for (uint32_t y = by; y < ey; y += 4) {
                const uint8_t* row = src + std::size_t{y} * stride;
                for (uint32_t x = bx; x < ex; x += 4) {
                    const uint8_t* p = row + std::size_t{x} * 4;
                    __m128i r0 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                    __m128i r1 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)));
                    __m128i r2 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride)));
                    __m128i r3 = apply<O>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride)));
                    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
                    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
                    __m128i c[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                                    _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
                    for (uint32_t i = 0; i < 4; ++i) {
                        // Column x + i holds source rows y .. y + 3.
                        int64_t at = m.base + int64_t{x + i} * m.step_x + int64_t{y} * m.step_y;
                        __m128i v = c[i];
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
        const uint32_t v = load_le32(src + std::size_t{y} * stride + std::size_t{x} * 4);
        dst[m.base + int64_t{x} * m.step_x + int64_t{y} * m.step_y] = apply<O>(v);
    };
    for (uint32_t y = 0; y < h4; ++y)
        for (uint32_t x = w4; x < w; ++x) one(x, y);
    for (uint32_t y = h4; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) one(x, y);
}
#endif

template <void (*Row)(const uint8_t* __restrict, uint32_t* __restrict, uint32_t) noexcept>
void rows(const uint8_t* src, const BufferInfo& info, uint32_t* dst) noexcept {
    for (uint32_t y = 0; y < info.height; ++y) {
        Row(src + std::size_t{y} * info.stride, dst + std::size_t{y} * info.width, info.width);
    }
}

}  // namespace

void convert(const uint8_t* src, const BufferInfo& info, Transform t, uint32_t* dst) noexcept {
    static_assert(std::endian::native == std::endian::little, "pixel words are read little-endian");
    const bool packed = std::size_t{info.stride} == std::size_t{info.width} * 4;
    const bool plain = t == Transform::Normal;
#if defined(__SSE2__)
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
            if (packed && plain && std::endian::native == std::endian::little) {
                std::memcpy(dst, src, std::size_t{info.width} * info.height * 4);
            } else if (packed) {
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
                rows<row3_best<Order::High>>(src, info, dst);
            } else {
                run<HighFirst<3>>(src, info, t, dst);
            }
            return;
        case WL_SHM_FORMAT_RGB888:
            if (plain) {
                rows<row3_best<Order::Low>>(src, info, dst);
            } else {
                run<LowFirst<3>>(src, info, t, dst);
            }
            return;
    }
}

// ---- capture ----------------------------------------------------------------

namespace {

void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
               uint32_t stride) {
    auto* h = static_cast<WlrCaptureHandler*>(data);
    if (!known_format_name(format)) {
        // The buffer keeps the announced format: creating it in any other one
        // is a protocol error that would kill the shared connection.
        term::log_warn(
            fmt::format("WLR Screencopy: unknown wl_shm format {} — assuming Xrgb8888", format_name(format)));
    }
    h->buffer = BufferInfo{width, height, stride, format};
}
void on_flags(void*, zwlr_screencopy_frame_v1*, uint32_t) {}
void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    static_cast<WlrCaptureHandler*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<WlrCaptureHandler*>(data)->failed = true;
}
void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void*, zwlr_screencopy_frame_v1*) {}

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    .buffer = on_buffer,
    .flags = on_flags,
    .ready = on_ready,
    .failed = on_failed,
    .damage = on_damage,
    .linux_dmabuf = on_dmabuf,
    .buffer_done = on_buffer_done,
};

uint32_t mul_sat(uint32_t a, uint32_t b) noexcept {
    const uint64_t p = uint64_t{a} * b;
    return p > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(p);
}

// One capture's protocol objects, released in the order frame, buffer, pool
// before the mapping and the queue go.
struct Session {
    pw::EventQueue queue;
    pw::Wrapper<zwlr_screencopy_manager_v1> manager;
    pw::Wrapper<wl_shm> shm;
    pw::ShmMapping memory;
    pw::Proxy<wl_shm_pool> pool;
    pw::Proxy<wl_buffer> buffer;
    pw::Proxy<zwlr_screencopy_frame_v1> frame;

    ~Session() {
        frame.reset();
        buffer.reset();
        pool.reset();
        manager.reset();
        shm.reset();
        memory = pw::ShmMapping();
    }
};

Result<RawCapture> capture_impl(const WlrContext& ctx, wl_output* output, Transform transform) {
    if (ctx.conn == nullptr || ctx.screencopy_manager == nullptr || ctx.shm == nullptr || output == nullptr) {
        return fail("WLR Screencopy: no screencopy context");
    }
    WlrCaptureHandler handler;
    Session s;
    s.queue = pw::make_event_queue(ctx.conn);
    if (!s.queue) return fail("Failed to create a Wayland event queue");
    s.manager = pw::make_wrapper(ctx.screencopy_manager, s.queue.get());
    s.shm = pw::make_wrapper(ctx.shm, s.queue.get());
    if (!s.manager || !s.shm) return fail("Failed to create a Wayland proxy wrapper");

    s.frame.reset(zwlr_screencopy_manager_v1_capture_output(s.manager.get(), 0, output));
    if (!s.frame) return fail("WLR Screencopy failed at initialization");
    zwlr_screencopy_frame_v1_add_listener(s.frame.get(), &kFrameListener, &handler);
    const auto start = Clock::now();

    // The buffer description, within 500 ms of the request.
    const auto info_deadline = start + std::chrono::milliseconds(500);
    for (;;) {
        if (auto r = pw::dispatch_queue_until(ctx.conn, s.queue.get(), info_deadline); !r)
            return std::unexpected(r.error());
        if (handler.failed) return fail("WLR Screencopy failed at initialization");
        if (handler.buffer) break;
        if (Clock::now() - start > std::chrono::milliseconds(500)) {
            return fail("WLR Screencopy timeout waiting for Buffer info");
        }
    }
    const BufferInfo info = *handler.buffer;
    const uint32_t bpp = bytes_per_pixel(info.format);
    if (info.width == 0 || info.height == 0) {
        return fail("WLR Screencopy: invalid dimensions {}x{}", info.width, info.height);
    }
    if (info.stride < mul_sat(info.width, bpp)) {
        return fail("WLR Screencopy: stride {} too small for width {} ({})", info.stride, info.width,
                    format_name(info.format));
    }
    // The pool size and the buffer's fields travel as signed 32-bit values.
    const uint64_t size = uint64_t{info.stride} * info.height;
    if (size > 0x7FFFFFFFu || info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu) {
        return fail("WLR Screencopy: invalid dimensions {}x{}", info.width, info.height);
    }

    pw::ShmMapping::Failure why{};
    s.memory = pw::ShmMapping::create("zolt-screencopy", static_cast<std::size_t>(size), &why);
    if (!s.memory.valid()) {
        switch (why) {
            case pw::ShmMapping::Failure::Create:
                return fail("Failed to create memfd");
            case pw::ShmMapping::Failure::Resize:
                return fail("Failed to resize memfd");
            case pw::ShmMapping::Failure::Map:
                return fail("Failed to mmap");
        }
    }
    s.pool.reset(wl_shm_create_pool(s.shm.get(), s.memory.fd(), static_cast<int32_t>(size)));
    s.buffer.reset(wl_shm_pool_create_buffer(s.pool.get(), 0, static_cast<int32_t>(info.width),
                                             static_cast<int32_t>(info.height),
                                             static_cast<int32_t>(info.stride), info.format));
    zwlr_screencopy_frame_v1_copy(s.frame.get(), s.buffer.get());

    // The finished copy, within 1 s of the request.
    const auto copy_deadline = start + std::chrono::seconds(1);
    for (;;) {
        if (auto r = pw::dispatch_queue_until(ctx.conn, s.queue.get(), copy_deadline); !r)
            return std::unexpected(r.error());
        if (handler.failed) return fail("WLR Screencopy failed during copy");
        if (handler.ready) break;
        if (Clock::now() - start > std::chrono::seconds(1)) {
            return fail("WLR Screencopy timeout waiting for Ready");
        }
    }

    if (!is_understood(info.format) && known_format_name(info.format)) {
        term::log_warn(fmt::format(
            "Exotic pixel format detected: {} — colors may be wrong. Please report it at {}/issues",
            format_name(info.format), build_info::REPOSITORY));
    }
    RawCapture out;
    const auto m = orient::mapping_for(transform, info.width, info.height);
    out.pixels.resize(std::size_t{info.width} * info.height);
    convert(s.memory.data(), info, transform, out.pixels.data());
    out.width = m.dst_width;
    out.height = m.dst_height;

    const auto elapsed = Clock::now() - start;
    const long long ms =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    term::log_step("Capture", fmt::format("WLR Screencopy: {}ms ({}x{}, {})", ms, info.width, info.height,
                                          format_name(info.format)));
    return out;
}

}  // namespace

Result<RawCapture> capture_output(const WlrContext& ctx, wl_output* output) {
    return capture_impl(ctx, output, Transform::Normal);
}

Result<MonitorTile> capture_output_tile(const WlrContext& ctx, const OutputMeta& meta) {
    auto oriented = capture_impl(ctx, meta.output, meta.transform);
    if (!oriented) return std::unexpected(std::move(oriented.error()));
    // Already turned: build the tile as an untransformed one, then record the transform.
    MonitorTile tile = MonitorTile::from_capture(std::move(*oriented), meta.output, meta.name, meta.x, meta.y,
                                                 meta.width, meta.height, Transform::Normal);
    tile.transform = meta.transform;
    return tile;
}

}  // namespace zolt::core::capture::wlr

/*
 * Draws clipped outlines and filled boxes into a row-major word buffer, and copies words with
 * stores that go around the caches. Outlines and fills first cut each box to half-open spans
 * inside width and height, so the write loops need no test per pixel. The length of the buffer
 * itself is not checked, so it must hold at least width * height words.
 */
#include "core/overlay/primitives.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zolt::core::overlay::primitives {

namespace {

// Signed clip of [start, start + len) to [0, limit); empty when it misses.
struct Span1 {
    int64_t lo;
    int64_t hi;
};
// The two ends are clamped separately, so a miss gives lo == hi. With limit 100, start -5 and len
// 8 give [0, 3), while start 120 gives [100, 100). A negative len counts as 0.
Span1 clip(int64_t start, int64_t len, std::size_t limit) {
    const int64_t lim = static_cast<int64_t>(limit);
    return {std::clamp<int64_t>(start, 0, lim),
            std::clamp<int64_t>(start + std::max<int64_t>(len, 0), 0, lim)};
}

void hline(std::span<uint32_t> buf, std::size_t width, std::size_t height, int64_t x, int64_t y, int64_t len,
           uint32_t color) {
    if (y < 0 || y >= static_cast<int64_t>(height)) return;
    const auto [lo, hi] = clip(x, len, width);
    if (hi <= lo) return;
    const auto row = static_cast<std::size_t>(y) * width;
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(row + static_cast<std::size_t>(lo)),
              buf.begin() + static_cast<std::ptrdiff_t>(row + static_cast<std::size_t>(hi)), color);
}

void vline(std::span<uint32_t> buf, std::size_t width, std::size_t height, int64_t x, int64_t y, int64_t len,
           uint32_t color) {
    if (x < 0 || x >= static_cast<int64_t>(width)) return;
    const auto [lo, hi] = clip(y, len, height);
    for (int64_t r = lo; r < hi; ++r)
        buf[static_cast<std::size_t>(r) * width + static_cast<std::size_t>(x)] = color;
}

}  // namespace

void draw_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x, int32_t y,
               std::size_t w, std::size_t h, uint32_t color) {
    if (w == 0 || h == 0) return;
    // Sizes beyond any buffer are cut so the arithmetic below stays in range.
    const auto ww = static_cast<int64_t>(std::min<std::size_t>(w, 1u << 30));
    const auto hh = static_cast<int64_t>(std::min<std::size_t>(h, 1u << 30));
    // The four lines share their corner pixels, which does no harm because they store the same
    // word. With x = 10 and w = 5 the right edge lands on column 14; with h = 1 the top and bottom
    // edges are the same row.
    hline(buffer, width, height, x, y, ww, color);
    hline(buffer, width, height, x, int64_t{y} + hh - 1, ww, color);
    vline(buffer, width, height, x, y, hh, color);
    vline(buffer, width, height, int64_t{x} + ww - 1, y, hh, color);
}

void fill_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x, int32_t y,
               int64_t w, int64_t h, uint32_t color) {
    const auto [y0, y1] = clip(y, h, height);
    const auto [x0, x1] = clip(x, w, width);
    // Leaves early instead of walking the rows for nothing; an empty row span ends the loop below
    // by itself.
    if (x1 <= x0) return;
    for (int64_t r = y0; r < y1; ++r) {
        uint32_t* row = buffer.data() + static_cast<std::size_t>(r) * width;
        std::fill(row + x0, row + x1, color);
    }
}

void copy_past_cache(uint32_t* dst, const uint32_t* src, std::size_t n) {
#if defined(__SSE2__)
    // One index runs through three loops: single words up to the boundary, blocks of four, then
    // the rest. With dst 8 bytes past a 16-byte boundary and n = 11, they copy 2, 8 and 1 words.
    std::size_t i = 0;
    // Streaming stores need 16-byte aligned addresses.
    for (; i < n && reinterpret_cast<uintptr_t>(dst + i) % 16 != 0; ++i) dst[i] = src[i];
    // Only dst is aligned by now. src may sit at a different offset, hence the unaligned load.
    for (; i + 4 <= n; i += 4)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    for (; i < n; ++i) dst[i] = src[i];
    // Later loads of this memory must see the streamed words.
    _mm_sfence();
#else
    std::memcpy(dst, src, n * sizeof(uint32_t));
#endif
}

}  // namespace zolt::core::overlay::primitives

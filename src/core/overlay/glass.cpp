#include "core/overlay/glass.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/overlay/primitives.hpp"
#include "platform/num.hpp"

namespace zolt::core::overlay::glass {

GlassPlan plan_glass(int32_t radius, int64_t area_width, int64_t area_height) noexcept {
    const int64_t m = std::min(area_width, area_height);
    GlassPlan p;
    if (radius >= 4 && m >= 32) {
        p.shift = 2;
    } else if (radius >= 2 && m >= 16) {
        p.shift = 1;
    }
    const int32_t r = radius < 2 ? 1 : radius;
    p.blur = std::max(r >> p.shift, 1);
    return p;
}

uint32_t tint_weight(float opacity) noexcept {
    return static_cast<uint32_t>(std::clamp(num::round_sat<int32_t>(opacity * 256.0f), 0, 256));
}

namespace {

// Four pixels in a 16-byte vector the compiler maps onto the machine's SIMD
// registers (or plain scalar code where there are none). Loads and stores go
// through memcpy, so no alignment is assumed.
using u32x4 = uint32_t __attribute__((vector_size(16)));
// The same bytes as eight 16-bit lanes. Masked with 0x00FF00FF, a pixel's word
// holds its blue and red channels in two such lanes, and shifted right by 8 its
// green and top byte: products of a channel and a weight out of 256 fit a lane.
using u16x8 = uint16_t __attribute__((vector_size(16)));

inline u32x4 load4(const uint32_t* p) {
    u32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(uint32_t* p, u32x4 v) { std::memcpy(p, &v, sizeof v); }

inline u16x8 lanes_rb(u32x4 v) { return reinterpret_cast<u16x8>(v & 0x00FF00FFu); }
inline u16x8 lanes_g(u32x4 v) { return reinterpret_cast<u16x8>(v >> 8 & 0x00FF00FFu); }
inline u32x4 join(u16x8 rb, u16x8 g) { return reinterpret_cast<u32x4>(rb) | reinterpret_cast<u32x4>(g) << 8; }

// blend256 on four pixels at once, with per-lane weights (wp + wq = 256).
inline u32x4 blend4(u32x4 p, u32x4 q, u16x8 wp, u16x8 wq) {
    return join((lanes_rb(p) * wp + lanes_rb(q) * wq) >> 8, (lanes_g(p) * wp + lanes_g(q) * wq) >> 8);
}

// ceil(2^32 / n): multiplying a sum by it and shifting right by 32 divides by n.
inline uint64_t reciprocal(uint32_t n) { return ((uint64_t{1} << 32) + n - 1) / n; }

inline uint32_t pack(uint64_t r, uint64_t g, uint64_t b, uint64_t inv) {
    return static_cast<uint32_t>((r * inv) >> 32) << 16 | static_cast<uint32_t>((g * inv) >> 32) << 8 |
           static_cast<uint32_t>((b * inv) >> 32);
}

// Box blur of one row of `count` pixels, window radius L cut at both ends,
// with running sums so the cost does not grow with L.
void blur_row(const uint32_t* in, uint32_t* out, std::size_t count, std::size_t L) {
    uint32_t r = 0, g = 0, b = 0;
    const auto add = [&](uint32_t p) {
        r += p >> 16 & 0xFF;
        g += p >> 8 & 0xFF;
        b += p & 0xFF;
    };
    const auto sub = [&](uint32_t p) {
        r -= p >> 16 & 0xFF;
        g -= p >> 8 & 0xFF;
        b -= p & 0xFF;
    };
    // The window of column c is [c - L, c + L] cut to the row: it grows while
    // its right end enters, slides at full length, and shrinks at the end.
    const std::size_t first = std::min(L + 1, count);
    for (std::size_t i = 0; i < first; ++i) add(in[i]);
    std::size_t n = first;
    uint64_t inv = reciprocal(static_cast<uint32_t>(n));
    for (std::size_t c = 0; c < count; ++c) {
        out[c] = pack(r, g, b, inv);
        // Move the window on to column c + 1.
        std::size_t len = n;
        if (c + L + 1 < count) {
            add(in[c + L + 1]);
            ++len;
        }
        if (c >= L) {
            sub(in[c - L]);
            --len;
        }
        if (len != n) {
            n = len;
            inv = reciprocal(static_cast<uint32_t>(n));
        }
    }
}

// The mean of two or three pixels per channel, for the blur of radius 1 (the
// radii below 2 blur the full-size image, the costliest case). Both equal the
// running-sum form: for sums of at most 765, (s * ceil(2^32 / 3)) >> 32 and
// (s * 21846) >> 16 are s / 3 rounded down, and halving is a shift.
uint32_t mean_of(uint32_t a, uint32_t b) {
    return pack((a >> 16 & 0xFF) + (b >> 16 & 0xFF), (a >> 8 & 0xFF) + (b >> 8 & 0xFF),
                (a & 0xFF) + (b & 0xFF), reciprocal(2));
}
uint32_t mean_of(uint32_t a, uint32_t b, uint32_t c) {
    return pack((a >> 16 & 0xFF) + (b >> 16 & 0xFF) + (c >> 16 & 0xFF),
                (a >> 8 & 0xFF) + (b >> 8 & 0xFF) + (c >> 8 & 0xFF), (a & 0xFF) + (b & 0xFF) + (c & 0xFF),
                reciprocal(3));
}

// out[i] = mean_of(a[i], b[i], c[i]) for n pixels whose top bytes are 0.
void mean3_run(const uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t* out, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i third = _mm_set1_epi16(21846);
    const auto load = [](const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (; i + 4 <= n; i += 4) {
        const __m128i va = load(a + i), vb = load(b + i), vc = load(c + i);
        const __m128i lo =
            _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                          _mm_unpacklo_epi8(vc, zero));
        const __m128i hi =
            _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)),
                          _mm_unpackhi_epi8(vc, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_packus_epi16(_mm_mulhi_epu16(lo, third), _mm_mulhi_epu16(hi, third)));
    }
#endif
    for (; i < n; ++i) out[i] = mean_of(a[i], b[i], c[i]);
}

// The horizontal pass of the box blur of radius 1 over one row of `cols`
// pixels whose top bytes are 0.
void blur_row_radius1(const uint32_t* src, uint32_t* out, std::size_t cols) {
    if (cols < 3) {
        blur_row(src, out, cols, 1);
        return;
    }
    out[0] = mean_of(src[0], src[1]);
    mean3_run(src, src + 1, src + 2, out + 1, cols - 2);
    out[cols - 1] = mean_of(src[cols - 2], src[cols - 1]);
}

// The box blur of radius 1 of a rows x cols image, horizontally from `in`
// into `tmp`, then vertically back into `in`; the same windows and results as
// blur_row and the running column sums.
void blur_radius1(uint32_t* in, uint32_t* tmp, std::size_t cols, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) blur_row_radius1(in + r * cols, tmp + r * cols, cols);
    if (rows == 1) {
        std::copy_n(tmp, cols, in);
        return;
    }
    const auto row = [&](std::size_t r) { return tmp + r * cols; };
    const auto mean2 = [&](const uint32_t* a, const uint32_t* b, uint32_t* out) {
        for (std::size_t i = 0; i < cols; ++i) out[i] = mean_of(a[i], b[i]);
    };
    mean2(row(0), row(1), in);
    for (std::size_t r = 1; r + 1 < rows; ++r) mean3_run(row(r - 1), row(r), row(r + 1), in + r * cols, cols);
    mean2(row(rows - 2), row(rows - 1), in + (rows - 1) * cols);
}

// The full-size blur keeps its horizontal means as 16-bit lanes, four per
// pixel (blue, green, red, top), so the vertical pass adds them without
// unpacking. The scalar edges and tails write the top lane as 0; the vector
// kernel leaves whatever the screen image's top byte gave there, which the
// tint step weighs by 0. Lanes are moved with memcpy (or vector loads), as
// they live in a list of 32-bit words.
void put_lanes(uint16_t* out, uint32_t p) {
    const std::array<uint16_t, 4> lanes{static_cast<uint16_t>(p & 0xFF), static_cast<uint16_t>(p >> 8 & 0xFF),
                                        static_cast<uint16_t>(p >> 16 & 0xFF), 0};
    std::memcpy(out, lanes.data(), sizeof lanes);
}
uint32_t get_lanes(const uint16_t* in) {
    std::array<uint16_t, 4> l{};
    std::memcpy(l.data(), in, sizeof l);
    return uint32_t{l[2]} << 16 | uint32_t{l[1]} << 8 | uint32_t{l[0]};
}

// The horizontal pass of the box blur of radius 1 over one row of `cols`
// screen pixels, as lanes: the same windows and results as blur_row.
void hmeans_row(const uint32_t* src, uint16_t* out, std::size_t cols) {
    if (cols == 1) {
        put_lanes(out, src[0]);
        return;
    }
    put_lanes(out, mean_of(src[0], src[1]));
    std::size_t c = 1;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i third = _mm_set1_epi16(21846);
    const auto load = [](const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const auto store = [](uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    // Pixels c .. c + 3 take their left neighbours from the last lanes of the
    // previous step's right-shifted load, and every sum stays in 16-bit lanes.
    __m128i left = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), zero);
    for (; c + 5 <= cols; c += 4) {
        const __m128i v = load(src + c), r = load(src + c + 1);
        const __m128i r0 = _mm_unpacklo_epi8(r, zero), r1 = _mm_unpackhi_epi8(r, zero);
        store(out + 4 * c,
              _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(left, _mm_unpacklo_epi8(v, zero)), r0), third));
        store(out + 4 * c + 8,
              _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(r0, _mm_unpackhi_epi8(v, zero)), r1), third));
        left = r1;
    }
#endif
    for (; c + 1 < cols; ++c) put_lanes(out + 4 * c, mean_of(src[c - 1], src[c], src[c + 1]));
    put_lanes(out + 4 * (cols - 1), mean_of(src[cols - 2], src[cols - 1]));
}

// One row of the glass from N (1 to 3) rows of horizontal means: their
// vertical mean, mixed with the tint at weight A straight into `dst`; the same
// result as mean_of and then blend256 (a channel times a weight out of 256
// still fits a 16-bit lane).
template <int N>
void vmeans_tint_row(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint32_t* dst, std::size_t n,
                     uint32_t tint, uint32_t A) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i third = _mm_set1_epi16(21846);
    const auto wb = static_cast<int16_t>(256 - A);
    const __m128i weight = _mm_set_epi16(0, wb, wb, wb, 0, wb, wb, wb);
    // The tint's share is the same for every pixel (its top byte is 0).
    const __m128i share = _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int32_t>(tint)), zero),
                                          _mm_set1_epi16(static_cast<int16_t>(A)));
    const auto load = [](const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // Two pixels from lane k on.
    const auto pair = [&](std::size_t k) {
        __m128i mean = load(a + k);
        if constexpr (N == 2) mean = _mm_srli_epi16(_mm_add_epi16(mean, load(b + k)), 1);
        if constexpr (N == 3)
            mean = _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(mean, load(b + k)), load(c + k)), third);
        return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(mean, weight), share), 8);
    };
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(pair(4 * i), pair(4 * i + 8)));
#endif
    for (; i < n; ++i) {
        uint32_t mean = get_lanes(a + 4 * i);
        if constexpr (N == 2) mean = mean_of(mean, get_lanes(b + 4 * i));
        if constexpr (N == 3) mean = mean_of(mean, get_lanes(b + 4 * i), get_lanes(c + 4 * i));
        dst[i] = primitives::blend256(mean, tint, A);
    }
}

// The glass of radius 0 or 1, whose blur works on the full-size image, in one
// walk over the area: `ring` holds the horizontal means of three consecutive
// rows (3 x 4 x cols lanes, small enough to stay in cache); row r + 1's are
// made just before row r's vertical mean, which is tinted straight into the
// buffer. Source row r + 1 is read before buffer row r is written, so even a
// source that is the buffer itself would come out right.
void frost_radius1(const uint32_t* source, uint32_t* dst, std::size_t stride, std::size_t cols,
                   std::size_t rows, uint16_t* ring, uint32_t tint, uint32_t A) {
    const auto slot = [&](std::size_t r) { return ring + (r % 3) * 4 * cols; };
    const auto hpass = [&](std::size_t r) { hmeans_row(source + r * stride, slot(r), cols); };
    hpass(0);
    if (rows == 1) {
        vmeans_tint_row<1>(slot(0), nullptr, nullptr, dst, cols, tint, A);
        return;
    }
    hpass(1);
    vmeans_tint_row<2>(slot(0), slot(1), nullptr, dst, cols, tint, A);
    for (std::size_t r = 1; r + 1 < rows; ++r) {
        hpass(r + 1);
        vmeans_tint_row<3>(slot(r - 1), slot(r), slot(r + 1), dst + r * stride, cols, tint, A);
    }
    vmeans_tint_row<2>(slot(rows - 2), slot(rows - 1), nullptr, dst + (rows - 1) * stride, cols, tint, A);
}

// Sums and means of the blocks of 2^G x 2^G source pixels (cut at the area's
// right and bottom edges) into `small`. `acc` holds two rows of W words: the
// red-blue and green column sums of one row of blocks.
template <uint32_t G>
void downsample(const uint32_t* source, std::size_t stride, std::size_t x0, std::size_t y0, std::size_t W,
                std::size_t H, uint32_t* small, std::size_t cw, std::size_t ch, uint32_t* acc) {
    constexpr std::size_t B = std::size_t{1} << G;
    uint32_t* acc_rb = acc;
    uint32_t* acc_g = acc + W;
    const u32x4 rb_mask = u32x4{} + 0xFF00FFu;
    const u32x4 byte = u32x4{} + 0xFFu;
    for (std::size_t by = 0; by < ch; ++by) {
        const std::size_t sy0 = y0 + (by << G);
        const std::size_t rows = std::min(B, y0 + H - sy0);
        // Column sums over the block's rows: red and blue in two 16-bit lanes
        // of one word (a block has at most 16 pixels, so no lane overflows),
        // green on its own.
        for (std::size_t k = 0; k < rows; ++k) {
            const uint32_t* row = source + (sy0 + k) * stride + x0;
            std::size_t x = 0;
            if (k == 0) {
                for (; x + 4 <= W; x += 4) {
                    const u32x4 v = load4(row + x);
                    store4(acc_rb + x, v & rb_mask);
                    store4(acc_g + x, v >> 8 & byte);
                }
                for (; x < W; ++x) {
                    acc_rb[x] = row[x] & 0xFF00FFu;
                    acc_g[x] = row[x] >> 8 & 0xFFu;
                }
            } else {
                for (; x + 4 <= W; x += 4) {
                    const u32x4 v = load4(row + x);
                    store4(acc_rb + x, load4(acc_rb + x) + (v & rb_mask));
                    store4(acc_g + x, load4(acc_g + x) + (v >> 8 & byte));
                }
                for (; x < W; ++x) {
                    acc_rb[x] += row[x] & 0xFF00FFu;
                    acc_g[x] += row[x] >> 8 & 0xFFu;
                }
            }
        }
        uint32_t* out = small + by * cw;
        const std::size_t full = W >> G;  // blocks of full width
        for (std::size_t bx = 0; bx < cw; ++bx) {
            const std::size_t sx0 = bx << G;
            const std::size_t cols = bx < full ? B : W - sx0;
            uint32_t rb = 0, g = 0;
            for (std::size_t i = 0; i < cols; ++i) {
                rb += acc_rb[sx0 + i];
                g += acc_g[sx0 + i];
            }
            uint32_t r = rb >> 16, b = rb & 0xFFFFu;
            const auto n = static_cast<uint32_t>(rows * cols);
            if (n == B * B) {
                r >>= 2 * G;
                g >>= 2 * G;
                b >>= 2 * G;
            } else {
                r /= n;
                g /= n;
                b /= n;
            }
            out[bx] = r << 16 | g << 8 | b;
        }
    }
}

// One row of the glass: the blend of the upper and lower rows with weight fy
// out of 256 for the lower one, then the tint mixed in with weight A.
void blend_tint_row(const uint32_t* upper, const uint32_t* lower, uint32_t* dst, std::size_t n, uint32_t fy,
                    uint32_t tint, uint32_t A) {
    const u16x8 wu = u16x8{} + static_cast<uint16_t>(256 - fy);
    const u16x8 wl = u16x8{} + static_cast<uint16_t>(fy);
    const u16x8 wb = u16x8{} + static_cast<uint16_t>(256 - A);
    const u16x8 wt = u16x8{} + static_cast<uint16_t>(A);
    // The tint's share is the same for every pixel.
    const u16x8 trb = lanes_rb(u32x4{} + tint) * wt, tg = lanes_g(u32x4{} + tint) * wt;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const u32x4 u = load4(upper + i), l = load4(lower + i);
        const u16x8 vrb = (lanes_rb(u) * wu + lanes_rb(l) * wl) >> 8;
        const u16x8 vg = (lanes_g(u) * wu + lanes_g(l) * wl) >> 8;
        store4(dst + i, join((vrb * wb + trb) >> 8, (vg * wb + tg) >> 8));
    }
    for (; i < n; ++i) dst[i] = primitives::blend256(primitives::blend256(upper[i], lower[i], fy), tint, A);
}

// The tint alone mixed into one row.
void tint_row(const uint32_t* in, uint32_t* dst, std::size_t n, uint32_t tint, uint32_t A) {
    const u16x8 wb = u16x8{} + static_cast<uint16_t>(256 - A);
    const u16x8 wt = u16x8{} + static_cast<uint16_t>(A);
    const u32x4 t4 = u32x4{} + tint;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) store4(dst + i, blend4(load4(in + i), t4, wb, wt));
    for (; i < n; ++i) dst[i] = primitives::blend256(in[i], tint, A);
}

// A row of the small image stretched to W pixels: each destination column
// blends the two small pixels around its sample position.
template <uint32_t G>
void stretch_row(const uint32_t* in, std::size_t cw, uint32_t* out, std::size_t W) {
    // Sample positions in 8.8 fixed point: s(i) = ((i * 256 + 128) >> G) - 128,
    // which grows by exactly 256 >> G per column since 2^G divides 128.
    constexpr std::size_t B = std::size_t{1} << G;
    constexpr int64_t step = int64_t{256} >> G;
    constexpr int64_t s0 = (int64_t{128} >> G) - 128;
    const std::size_t last = cw - 1;
    const auto sample = [&](std::size_t i) {
        const int64_t s = std::max<int64_t>(static_cast<int64_t>(i) * step + s0, 0);
        const std::size_t lo = std::min(static_cast<std::size_t>(s >> 8), last);
        return primitives::blend256(in[lo], in[std::min(lo + 1, last)], static_cast<uint32_t>(s & 255));
    };
    // Columns B/2 + B c + k (k < B) all lie between small pixels c and c + 1,
    // at the fractions (128 + 256 k) >> G: four pixels (two pairs for 2 x 2
    // blocks) come out of one vector blend.
    constexpr std::size_t head = B / 2;  // the columns before small pixel 0's centre
    std::size_t i = 0;
    for (; i < std::min(head, W); ++i) out[i] = sample(i);
    if constexpr (G == 2) {
        const u16x8 wq{32, 32, 96, 96, 160, 160, 224, 224};
        const u16x8 wp = 256 - wq;
        for (std::size_t c = 0; c + 1 < cw && i + 4 <= W; ++c, i += 4)
            store4(out + i, blend4(u32x4{} + in[c], u32x4{} + in[c + 1], wp, wq));
    } else if constexpr (G == 1) {
        const u16x8 wq{64, 64, 192, 192, 64, 64, 192, 192};
        const u16x8 wp = 256 - wq;
        for (std::size_t c = 0; c + 2 < cw && i + 4 <= W; c += 2, i += 4)
            store4(out + i, blend4(u32x4{in[c], in[c], in[c + 1], in[c + 1]},
                                   u32x4{in[c + 1], in[c + 1], in[c + 2], in[c + 2]}, wp, wq));
    }
    for (; i < W; ++i) out[i] = sample(i);
}

}  // namespace

void draw_frosted_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                       int32_t y, int32_t w, int32_t h, std::span<const uint32_t> source,
                       std::vector<uint32_t>& scratch_a, std::vector<uint32_t>& scratch_b, int32_t radius,
                       uint32_t tint, float opacity) {
    const auto iw = static_cast<int64_t>(width);
    const auto ih = static_cast<int64_t>(height);
    const int64_t x0 = std::clamp<int64_t>(x, 0, iw);
    const int64_t x1 = std::clamp<int64_t>(int64_t{x} + w, 0, iw);
    const int64_t y0 = std::clamp<int64_t>(y, 0, ih);
    const int64_t y1 = std::clamp<int64_t>(int64_t{y} + h, 0, ih);
    if (x1 <= x0 || y1 <= y0) return;
    const auto W = static_cast<std::size_t>(x1 - x0);
    const auto H = static_cast<std::size_t>(y1 - y0);
    const auto ux0 = static_cast<std::size_t>(x0);
    const auto uy0 = static_cast<std::size_t>(y0);
    if (radius < 0) {
        for (std::size_t j = 0; j < H; ++j) {
            uint32_t* row = buffer.data() + (uy0 + j) * width + ux0;
            std::fill(row, row + W, tint);
        }
        return;
    }

    const GlassPlan plan = plan_glass(radius, static_cast<int64_t>(W), static_cast<int64_t>(H));
    const uint32_t G = plan.shift;
    const std::size_t B = std::size_t{1} << G;
    const std::size_t cw = (W + B - 1) >> G;
    const std::size_t ch = (H + B - 1) >> G;
    const auto L = static_cast<std::size_t>(plan.blur);
    tint &= 0xFFFFFFu;
    const uint32_t A = tint_weight(opacity);
    if (G == 0 && L == 1) {
        // Three rows of horizontal means, two words a pixel, are all this path keeps.
        scratch_a.resize(3 * 2 * W);
        scratch_b.clear();
        frost_radius1(source.data() + uy0 * width + ux0, buffer.data() + uy0 * width + ux0, width, W, H,
                      reinterpret_cast<uint16_t*>(scratch_a.data()), tint, A);
        return;
    }
    scratch_a.resize(cw * (ch + 3));
    scratch_b.resize(cw * ch);
    uint32_t* small = scratch_a.data();
    uint32_t* tmp = scratch_b.data();

    // Downsample. scratch_b is free until the horizontal pass and holds the two
    // rows of column sums: with blocks of 2 (4) pixels there are at least 8
    // small rows, so cw x ch >= 4W (2W).
    if (G == 0) {
        // One pixel per block: the mean is the pixel without its top byte.
        for (std::size_t j = 0; j < H; ++j) {
            const uint32_t* row = source.data() + (uy0 + j) * width + ux0;
            uint32_t* out = small + j * cw;
            for (std::size_t i = 0; i < W; ++i) out[i] = row[i] & 0xFFFFFFu;
        }
    } else if (G == 1) {
        downsample<1>(source.data(), width, ux0, uy0, W, H, small, cw, ch, tmp);
    } else {
        downsample<2>(source.data(), width, ux0, uy0, W, H, small, cw, ch, tmp);
    }

    // Horizontal pass into scratch_b, then vertical pass back into scratch_a.
    if (L == 1) {
        blur_radius1(small, tmp, cw, ch);
    } else {
        for (std::size_t row = 0; row < ch; ++row) blur_row(small + row * cw, tmp + row * cw, cw, L);
        // Running column sums of red, green and blue in the three spare rows.
        uint32_t* sr = small + cw * ch;
        uint32_t* sg = sr + cw;
        uint32_t* sb = sg + cw;
        std::fill(sr, sr + 3 * cw, 0u);
        const u32x4 byte = u32x4{} + 0xFFu;
        // Adds (sign 1) or takes away (sign -1, as the wrapping unsigned 2^32 - 1) one row.
        const auto accumulate = [&](const uint32_t* in, uint32_t sign) {
            std::size_t c = 0;
            for (; c + 4 <= cw; c += 4) {
                const u32x4 v = load4(in + c);
                store4(sr + c, load4(sr + c) + (v >> 16 & byte) * sign);
                store4(sg + c, load4(sg + c) + (v >> 8 & byte) * sign);
                store4(sb + c, load4(sb + c) + (v & byte) * sign);
            }
            for (; c < cw; ++c) {
                sr[c] += (in[c] >> 16 & 0xFF) * sign;
                sg[c] += (in[c] >> 8 & 0xFF) * sign;
                sb[c] += (in[c] & 0xFF) * sign;
            }
        };
        std::size_t lo = 0, hi = 0;
        for (std::size_t row = 0; row < ch; ++row) {
            const std::size_t want_hi = std::min(row + L + 1, ch);
            const std::size_t want_lo = row > L ? row - L : 0;
            for (; hi < want_hi; ++hi) accumulate(tmp + hi * cw, 1u);
            for (; lo < want_lo; ++lo) accumulate(tmp + lo * cw, ~0u);
            const uint64_t inv = reciprocal(static_cast<uint32_t>(hi - lo));
            uint32_t* out = small + row * cw;
            for (std::size_t c = 0; c < cw; ++c) out[c] = pack(sr[c], sg[c], sb[c], inv);
        }
    }

    // Upsample bilinearly and mix in the tint.

    if (G == 0) {
        // One small pixel per destination pixel, every fraction 0: no interpolation.
        for (std::size_t j = 0; j < H; ++j)
            tint_row(small + j * cw, buffer.data() + (uy0 + j) * width + ux0, W, tint, A);
        return;
    }

    // Rows that sample the same pair of small rows share the stretched pair,
    // made into scratch_b, which the blur no longer needs (it holds 2W words,
    // see above). Consecutive pairs share a row: (k, k + 1) then (k + 1, k + 2),
    // so each small row is stretched once.
    uint32_t* upper = tmp;
    uint32_t* lower = tmp + W;
    const auto stretch = [&](const uint32_t* in, uint32_t* out) {
        if (G == 1) {
            stretch_row<1>(in, cw, out, W);
        } else {
            stretch_row<2>(in, cw, out, W);
        }
    };
    std::size_t have_lo = SIZE_MAX, have_hi = SIZE_MAX;
    const int64_t step = int64_t{256} >> G;
    int64_t t = (int64_t{128} >> G) - 128;
    for (std::size_t j = 0; j < H; ++j, t += step) {
        const int64_t tc = std::max<int64_t>(t, 0);
        const std::size_t row_lo = std::min(static_cast<std::size_t>(tc >> 8), ch - 1);
        const std::size_t row_hi = std::min(row_lo + 1, ch - 1);
        if (row_lo != have_lo || row_hi != have_hi) {
            if (row_lo == have_hi && have_hi != have_lo) {
                std::swap(upper, lower);
            } else {
                stretch(small + row_lo * cw, upper);
            }
            if (row_hi == row_lo) {
                std::copy_n(upper, W, lower);
            } else {
                stretch(small + row_hi * cw, lower);
            }
            have_lo = row_lo;
            have_hi = row_hi;
        }
        blend_tint_row(upper, lower, buffer.data() + (uy0 + j) * width + ux0, W,
                       static_cast<uint32_t>(tc & 255), tint, A);
    }
}

}  // namespace zolt::core::overlay::glass

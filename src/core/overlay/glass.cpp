#include "core/overlay/glass.hpp"

#include <algorithm>
#include <array>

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

// ceil(2^32 / n): multiplying a sum by it and shifting right by 32 divides by n.
inline uint64_t reciprocal(uint32_t n) { return ((uint64_t{1} << 32) + n - 1) / n; }

inline uint32_t pack(uint64_t r, uint64_t g, uint64_t b, uint64_t inv) {
    return static_cast<uint32_t>((r * inv) >> 32) << 16 | static_cast<uint32_t>((g * inv) >> 32) << 8 |
           static_cast<uint32_t>((b * inv) >> 32);
}

// Box blur of `count` samples spaced `stride` apart, window radius L cut at both
// ends, with running sums so the cost does not grow with L.
void blur_line(const uint32_t* in, uint32_t* out, std::size_t count, std::size_t stride, std::size_t L) {
    uint64_t r = 0, g = 0, b = 0;
    std::size_t lo = 0, hi = 0;  // window [lo, hi)
    std::size_t n = 0;
    uint64_t inv = 0;
    const auto add = [&](std::size_t i) {
        const uint32_t p = in[i * stride];
        r += p >> 16 & 0xFF;
        g += p >> 8 & 0xFF;
        b += p & 0xFF;
    };
    const auto sub = [&](std::size_t i) {
        const uint32_t p = in[i * stride];
        r -= p >> 16 & 0xFF;
        g -= p >> 8 & 0xFF;
        b -= p & 0xFF;
    };
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t want_hi = std::min(c + L + 1, count);
        const std::size_t want_lo = c > L ? c - L : 0;
        while (hi < want_hi) add(hi++);
        while (lo < want_lo) sub(lo++);
        // The window only changes length near the ends: divide for a new length only.
        if (hi - lo != n) {
            n = hi - lo;
            inv = reciprocal(static_cast<uint32_t>(n));
        }
        out[c * stride] = pack(r, g, b, inv);
    }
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
    scratch_a.resize(cw * (ch + 3));
    scratch_b.resize(cw * ch);
    uint32_t* small = scratch_a.data();
    uint32_t* tmp = scratch_b.data();

    // Downsample: the mean of each block, cut at the area's right and bottom edges.
    for (std::size_t by = 0; by < ch; ++by) {
        const std::size_t sy0 = uy0 + (by << G);
        const std::size_t sy1 = std::min(sy0 + B, uy0 + H);
        for (std::size_t bx = 0; bx < cw; ++bx) {
            const std::size_t sx0 = ux0 + (bx << G);
            const std::size_t sx1 = std::min(sx0 + B, ux0 + W);
            // Red and blue are summed together in two 16-bit lanes (a block has
            // at most 16 pixels, so no lane overflows), green on its own.
            uint32_t rb = 0, gg = 0;
            for (std::size_t sy = sy0; sy < sy1; ++sy) {
                const uint32_t* row = source.data() + sy * width;
                for (std::size_t sx = sx0; sx < sx1; ++sx) {
                    rb += row[sx] & 0xFF00FFu;
                    gg += row[sx] & 0xFF00u;
                }
            }
            uint32_t r = rb >> 16, g = gg >> 8, b = rb & 0xFFFFu;
            const auto n = static_cast<uint32_t>((sy1 - sy0) * (sx1 - sx0));
            if (n == (1u << (2 * G))) {
                r >>= 2 * G;
                g >>= 2 * G;
                b >>= 2 * G;
            } else {
                r /= n;
                g /= n;
                b /= n;
            }
            small[by * cw + bx] = r << 16 | g << 8 | b;
        }
    }

    // Horizontal pass into scratch_b, then vertical pass back into scratch_a.
    for (std::size_t row = 0; row < ch; ++row) blur_line(small + row * cw, tmp + row * cw, cw, 1, L);
    {
        // Running column sums of red, green and blue in the three spare rows.
        uint32_t* sr = small + cw * ch;
        uint32_t* sg = sr + cw;
        uint32_t* sb = sg + cw;
        std::fill(sr, sr + 3 * cw, 0u);
        std::size_t lo = 0, hi = 0;
        for (std::size_t row = 0; row < ch; ++row) {
            const std::size_t want_hi = std::min(row + L + 1, ch);
            const std::size_t want_lo = row > L ? row - L : 0;
            for (; hi < want_hi; ++hi) {
                const uint32_t* in = tmp + hi * cw;
                for (std::size_t c = 0; c < cw; ++c) {
                    sr[c] += in[c] >> 16 & 0xFF;
                    sg[c] += in[c] >> 8 & 0xFF;
                    sb[c] += in[c] & 0xFF;
                }
            }
            for (; lo < want_lo; ++lo) {
                const uint32_t* in = tmp + lo * cw;
                for (std::size_t c = 0; c < cw; ++c) {
                    sr[c] -= in[c] >> 16 & 0xFF;
                    sg[c] -= in[c] >> 8 & 0xFF;
                    sb[c] -= in[c] & 0xFF;
                }
            }
            const uint64_t inv = reciprocal(static_cast<uint32_t>(hi - lo));
            uint32_t* out = small + row * cw;
            for (std::size_t c = 0; c < cw; ++c) out[c] = pack(sr[c], sg[c], sb[c], inv);
        }
    }

    // Upsample bilinearly and mix in the tint.
    tint &= 0xFFFFFFu;
    const uint32_t A = tint_weight(opacity);
    const auto tinted = [tint, A](uint32_t blur) { return primitives::blend256(blur, tint, A); };
    // Position in the small image in 8.8 fixed point: the cell, its right (or
    // lower) neighbour and the fraction between them.
    struct Pos {
        std::size_t lo, hi;
        uint32_t frac;
    };
    const auto position = [G](std::size_t i, std::size_t n) {
        const int64_t s = std::max<int64_t>(((static_cast<int64_t>(i) * 256 + 128) >> G) - 128, 0);
        const std::size_t lo = std::min(static_cast<std::size_t>(s >> 8), n - 1);
        return Pos{lo, std::min(lo + 1, n - 1), static_cast<uint32_t>(s & 255)};
    };

    if (G == 0) {
        // One small pixel per destination pixel, every fraction 0: no interpolation.
        for (std::size_t j = 0; j < H; ++j) {
            const uint32_t* in = small + j * cw;
            uint32_t* dst = buffer.data() + (uy0 + j) * width + ux0;
            for (std::size_t i = 0; i < W; ++i) dst[i] = tinted(in[i]);
        }
        return;
    }

    // Rows that sample the same pair of small rows share the horizontal blends
    // of that pair: they are made once per group of rows into scratch_b, which
    // the blur no longer needs (with at least 8 small rows and blocks of at
    // most 4 pixels it always holds the two rows of W words).
    uint32_t* upper = tmp;
    uint32_t* lower = tmp + W;
    std::size_t have_lo = SIZE_MAX, have_hi = SIZE_MAX;
    for (std::size_t j = 0; j < H; ++j) {
        const Pos row = position(j, ch);
        if (row.lo != have_lo || row.hi != have_hi) {
            const uint32_t* top = small + row.lo * cw;
            const uint32_t* bot = small + row.hi * cw;
            for (std::size_t i = 0; i < W; ++i) {
                const Pos col = position(i, cw);
                upper[i] = primitives::blend256(top[col.lo], top[col.hi], col.frac);
                lower[i] = primitives::blend256(bot[col.lo], bot[col.hi], col.frac);
            }
            have_lo = row.lo;
            have_hi = row.hi;
        }
        uint32_t* dst = buffer.data() + (uy0 + j) * width + ux0;
        const uint32_t fy = row.frac;
        for (std::size_t i = 0; i < W; ++i) dst[i] = tinted(primitives::blend256(upper[i], lower[i], fy));
    }
}

}  // namespace zolt::core::overlay::glass

#include "core/overlay/blink.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <numbers>

#include "core/overlay/glow.hpp"
#include "core/overlay/primitives.hpp"
#include "platform/num.hpp"

namespace zolt::core::overlay {

using num::clamp_cast;
using num::sat_cast;

BlinkStyle BlinkStyle::from_config(std::string_view text) noexcept {
    if (text == "converge") return Converge;
    if (text == "fireflies") return Fireflies;
    return None;
}

float blink_delay_step(std::size_t n) noexcept { return n >= 2 ? 0.21f / static_cast<float>(n - 1) : 0.0f; }

std::vector<BlinkSquare> build_blink_squares(std::span<const Pick> picks) {
    std::vector<BlinkSquare> out;
    out.reserve(picks.size());
    const float step = blink_delay_step(picks.size());
    for (std::size_t i = 0; i < picks.size(); ++i)
        out.push_back({picks[i].rgb(), static_cast<float>(i) * step});
    return out;
}

namespace {

#if defined(__SSE2__)
// Four pixels of one row of a dot at a time, byte-identical to the pixel loop
// below. Channels are blended in 16-bit lanes (two pixels a vector, alpha
// with weight 0 so it stays): every product of a weight and a channel
// difference is at most 255 * 255, and n / 255 rounded down is
// (n * 0x8081) >> 23 for all such n.
struct Lanes {
    // Per profile entry the color and white weights spread over the blue,
    // green and red lanes of a pixel; entry 256 (weights 0) for pixels outside.
    std::array<uint64_t, 257> color{}, white{};
    uint32_t white_until = 0;  // entries from here on have no white
    __m128i k;                 // the dot's channels in both pixels' lanes
    __m128i q;                 // the distance factor in the even 32-bit lanes

    static __m128i div255(__m128i n) { return _mm_srli_epi16(_mm_mulhi_epu16(n, _mm_set1_epi16(-32639)), 7); }

    // c1 = c + cw (k - c) / 255 (truncated toward zero), then c1 + (255 - c1) ww / 255.
    template <bool White>
    __m128i mix(__m128i c, __m128i cw, __m128i ww) const {
        const __m128i d = _mm_sub_epi16(_mm_max_epi16(k, c), _mm_min_epi16(k, c));
        const __m128i down = _mm_cmpgt_epi16(c, k);
        const __m128i step = div255(_mm_mullo_epi16(d, cw));
        const __m128i c1 = _mm_add_epi16(c, _mm_sub_epi16(_mm_xor_si128(step, down), down));
        if constexpr (!White) return c1;
        return _mm_add_epi16(c1, div255(_mm_mullo_epi16(_mm_sub_epi16(_mm_set1_epi16(255), c1), ww)));
    }

    void four(uint32_t* p, float fx, float x, float dy2, float r2) const {
        const __m128 dx =
            _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_set1_ps(fx), _mm_setr_ps(0, 1, 2, 3)), _mm_set1_ps(0.5f)),
                       _mm_set1_ps(x));
        const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_set1_ps(dy2));
        const __m128i inside = _mm_castps_si128(_mm_cmplt_ps(d2, _mm_set1_ps(r2)));
        // Inside the dot d2 < r2 < 2^28: the truncation is exact, and t * q < 2^24.
        const __m128i t = _mm_cvttps_epi32(d2);
        const __m128i even = _mm_srli_epi64(_mm_mul_epu32(t, q), 16);
        const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(t, 32), q), 16);
        const __m128i idx =
            _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
        alignas(16) uint32_t at[4];
        _mm_store_si128(
            reinterpret_cast<__m128i*>(at),
            _mm_or_si128(_mm_and_si128(inside, idx), _mm_andnot_si128(inside, _mm_set1_epi32(256))));
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i zero = _mm_setzero_si128();
        const auto both = [](const std::array<uint64_t, 257>& t, uint32_t a, uint32_t b) {
            return _mm_set_epi64x(static_cast<int64_t>(t[b]), static_cast<int64_t>(t[a]));
        };
        const __m128i c01 = _mm_unpacklo_epi8(px, zero), c23 = _mm_unpackhi_epi8(px, zero);
        __m128i lo, hi;
        // Only the dot's core has white in it: elsewhere the second step is skipped.
        if (at[0] < white_until || at[1] < white_until || at[2] < white_until || at[3] < white_until) {
            lo = mix<true>(c01, both(color, at[0], at[1]), both(white, at[0], at[1]));
            hi = mix<true>(c23, both(color, at[2], at[3]), both(white, at[2], at[3]));
        } else {
            lo = mix<false>(c01, both(color, at[0], at[1]), zero);
            hi = mix<false>(c23, both(color, at[2], at[3]), zero);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
    }
};
#endif

}  // namespace

void paint_glow_dot(std::span<uint32_t> buffer, std::size_t width, std::size_t height, float x, float y,
                    float r, float f, uint32_t color) {
    const glow::Table& profile = glow::PROFILE.table();
    const auto A = static_cast<uint32_t>(sat_cast<int32_t>(std::min(f, 1.0f) * 256.0f));
    const float r2 = r * r;
    const auto q = sat_cast<uint64_t>(16777216.0f / r2);
    const int64_t px0 = std::max<int64_t>(num::floor_sat<int64_t>(x - r), 0);
    const int64_t px1 = std::min<int64_t>(num::ceil_sat<int64_t>(x + r), static_cast<int64_t>(width));
    const int64_t py0 = std::max<int64_t>(num::floor_sat<int64_t>(y - r), 0);
    const int64_t py1 = std::min<int64_t>(num::ceil_sat<int64_t>(y + r), static_cast<int64_t>(height));
    const int32_t k[3] = {static_cast<int32_t>(color >> 16 & 0xFF), static_cast<int32_t>(color >> 8 & 0xFF),
                          static_cast<int32_t>(color & 0xFF)};
#if defined(__SSE2__)
    // The lanes need every squared distance of the dot's rows (up to (2r + 4)^2)
    // to stay far below 2^31 and columns exact as floats; no setting makes a
    // dot too large for that, but one would take the pixel loop alone.
    const bool lanes = r < 8192.0f && width < (std::size_t{1} << 24) && q <= 0xFFFFFFFFu;
    Lanes four;
    if (lanes) {
        for (std::size_t i = 0; i < 256; ++i) {
            four.color[i] = uint64_t{(A * profile[i].color_weight) >> 8} * 0x0000000100010001u;
            four.white[i] = uint64_t{(A * profile[i].white_weight) >> 8} * 0x0000000100010001u;
            if (four.white[i] != 0) four.white_until = static_cast<uint32_t>(i + 1);
        }
        const uint64_t kk = uint64_t(k[2]) | uint64_t(k[1]) << 16 | uint64_t(k[0]) << 32;
        four.k = _mm_set_epi64x(static_cast<int64_t>(kk), static_cast<int64_t>(kk));
        four.q = _mm_set1_epi32(static_cast<int32_t>(q));
    }
#endif
    for (int64_t py = py0; py < py1; ++py) {
        const float dy = static_cast<float>(py) + 0.5f - y;
        const float rest = r2 - dy * dy;
        if (!(rest > 0.0f)) continue;
        // The row's chord, widened by a pixel each side; the exact test below decides.
        const float half = std::sqrt(rest);
        const int64_t lo = std::max(px0, num::floor_sat<int64_t>(x - half - 0.5f) - 1);
        const int64_t hi = std::min(px1, num::ceil_sat<int64_t>(x + half - 0.5f) + 2);
        uint32_t* row = buffer.data() + static_cast<std::size_t>(py) * width;
        int64_t px = lo;
#if defined(__SSE2__)
        if (lanes) {
            for (; px + 4 <= hi; px += 4) four.four(row + px, static_cast<float>(px), x, dy * dy, r2);
        }
#endif
        for (; px < hi; ++px) {
            const float dx = static_cast<float>(px) + 0.5f - x;
            const float d2 = dx * dx + dy * dy;
            if (!(d2 < r2)) continue;
            const uint64_t idx = std::min<uint64_t>((sat_cast<uint64_t>(d2) * q) >> 16, 255);
            const glow::Step& s = profile[idx];
            const int32_t cw = static_cast<int32_t>((A * s.color_weight) >> 8);
            const int32_t ww = static_cast<int32_t>((A * s.white_weight) >> 8);
            if (cw == 0 && ww == 0) continue;
            uint32_t& p = row[px];
            // Both steps stay within 0..255: cw and ww are at most 255.
            const auto mix = [cw, ww](int32_t old, int32_t target) {
                const int32_t c1 = old + cw * (target - old) / 255;
                return ww == 0 ? c1 : c1 + (255 - c1) * ww / 255;
            };
            const uint32_t out = (p & 0xFF000000u) |
                                 static_cast<uint32_t>(mix(static_cast<int32_t>(p >> 16 & 0xFF), k[0]))
                                     << 16 |
                                 static_cast<uint32_t>(mix(static_cast<int32_t>(p >> 8 & 0xFF), k[1])) << 8 |
                                 static_cast<uint32_t>(mix(static_cast<int32_t>(p & 0xFF), k[2]));
            p = out;
        }
    }
}

DamageRect paint_blink(std::span<uint32_t> buffer, std::size_t width, std::size_t height,
                       const BlinkAnimation& blink, std::optional<std::pair<double, double>> cursor,
                       std::chrono::steady_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now - blink.start;
    const float E =
        since.count() < 0 ? 0.0f : static_cast<float>(duration_cast<nanoseconds>(since).count()) / 1e9f;
    const auto [cx, cy] = blink.centre;
    const float tx = cursor ? static_cast<float>(cursor->first) : cx;
    const float ty = cursor ? static_cast<float>(cursor->second) : cy;
    const float dx = tx - cx;
    const float dy = ty - cy;
    const float arc = std::fabs(dx) * 0.19f + 13.0f;

    for (std::size_t i = 0; i < blink.squares.size(); ++i) {
        const BlinkSquare& sq = blink.squares[i];
        const float local = E - sq.delay;
        if (local < 0.0f) continue;
        const float t = std::min(local / blink.per_square, 1.0f);
        if (!(t < 1.0f)) continue;
        float u = 0.0f;
        float k = 1.0f;
        if (t >= 0.15f) {
            u = (t - 0.15f) / 0.85f;
            k = u < 0.4f ? std::pow(1.0f - u / 0.4f, 4.0f) : std::pow((u - 0.4f) / 0.6f, 3.0f);
        }
        const float P = std::pow(1.0f - u, 1.65f);
        const float x = cx + dx * (1.0f - P);
        const float y = cy + dy * (1.0f - P) - (1.0f - k) * arc;
        const float s = 1.0f - glow::smoothstep(u / 0.75f);

        if (blink.style == BlinkStyle::Converge) {
            const int32_t N = sat_cast<int32_t>(std::roundf((blink.size - 4.0f) * s + 4.0f));
            const int64_t left = int64_t{sat_cast<int32_t>(x)} - N / 2;
            const int64_t top = int64_t{sat_cast<int32_t>(y)} - N / 2;
            primitives::fill_rect(buffer, width, height, clamp_cast<int32_t>(left), clamp_cast<int32_t>(top),
                                  N, N, 0xFFFFFF);
            primitives::fill_rect(buffer, width, height, clamp_cast<int32_t>(left + 1),
                                  clamp_cast<int32_t>(top + 1), int64_t{N} - 2, int64_t{N} - 2,
                                  sq.color & 0xFFFFFFu);
        } else if (blink.style == BlinkStyle::Fireflies) {
            const float f =
                std::sin(static_cast<float>(i) * 2.3f + local * 16.5f * 2.0f * std::numbers::pi_v<float>) *
                    0.15f +
                0.85f;
            const float r = (blink.size * 0.5f - 5.0f) * s + 5.0f;
            if (f <= 0.0f || !(r >= 0.5f)) continue;
            paint_glow_dot(buffer, width, height, x, y, r, f, sq.color);
        }
    }

    // The rectangle over the whole path towards the current cursor, computed
    // signed and clamped so a cursor left of or above the centre cannot wrap.
    const int64_t S = sat_cast<int32_t>(blink.size);
    const int64_t h = S / 2;
    const int64_t ccx = sat_cast<int32_t>(cx), ccy = sat_cast<int32_t>(cy);
    const int64_t ppx = sat_cast<int32_t>(tx), ppy = sat_cast<int32_t>(ty);
    const int64_t a = num::ceil_sat<int64_t>(static_cast<float>(std::llabs(ccx - ppx)) * 0.19f + 13.0f);
    const int64_t left = std::max<int64_t>(std::min(ccx, ppx) - h - 6, 0);
    const int64_t top = std::max<int64_t>(std::min(ccy, ppy) - (a + h) - 6, 0);
    const int64_t right = std::min<int64_t>(std::max(ccx, ppx) + h + 6, static_cast<int64_t>(width));
    const int64_t bottom = std::min<int64_t>(std::max(ccy, ppy) + h + 6, static_cast<int64_t>(height));
    return {clamp_cast<int32_t>(left), clamp_cast<int32_t>(top),
            static_cast<std::size_t>(std::max<int64_t>(right - left, 0)),
            static_cast<std::size_t>(std::max<int64_t>(bottom - top, 0))};
}

}  // namespace zolt::core::overlay

#include "core/overlay/blink.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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
    __m128i white_until;  // entries below this have white in them
    __m128i k;            // the dot's channels in both pixels' lanes
    __m128 x, r2;
    __m128 qs;  // the distance factor over 65536

    void prepare(const glow::Table& profile, uint32_t A, const int32_t (&k3)[3], uint64_t q, float r2v,
                 float xv) {
        uint32_t until = 0;
        for (std::size_t i = 0; i < 256; ++i) {
            color[i] = uint64_t{(A * profile[i].color_weight) >> 8} * 0x0000000100010001u;
            white[i] = uint64_t{(A * profile[i].white_weight) >> 8} * 0x0000000100010001u;
            if (white[i] != 0) until = static_cast<uint32_t>(i + 1);
        }
        white_until = _mm_set1_epi32(static_cast<int32_t>(until));
        const uint64_t kk = uint64_t(k3[2]) | uint64_t(k3[1]) << 16 | uint64_t(k3[0]) << 32;
        k = _mm_set_epi64x(static_cast<int64_t>(kk), static_cast<int64_t>(kk));
        x = _mm_set1_ps(xv);
        r2 = _mm_set1_ps(r2v);
        qs = _mm_set1_ps(static_cast<float>(q) * (1.0f / 65536.0f));
    }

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

    // The weights of two pixels' entries, a's in the low half.
    static __m128i both(const std::array<uint64_t, 257>& t, uint32_t a, uint32_t b) {
        return _mm_castpd_si128(
            _mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&t[a]))),
                         reinterpret_cast<const double*>(&t[b])));
    }

    // Paints the groups of four that fit in [lo, hi) and returns where they
    // stopped. The entries of a stretch of the row are found first and the
    // pixels blended after, so that the blending's table loads do not wait on
    // the distance arithmetic of the same pixels. Columns stay below 2^22, so
    // adding 4 to them stays exact and every centre equals the pixel loop's
    // px + 0.5.
    int64_t run(uint32_t* row, int64_t lo, int64_t hi, float dy2) const {
        constexpr int64_t kStretch = 256;
        alignas(16) uint32_t at[kStretch];
        const __m128 ddy = _mm_set1_ps(dy2);
        __m128 centre = _mm_add_ps(_mm_add_ps(_mm_set1_ps(static_cast<float>(lo)), _mm_setr_ps(0, 1, 2, 3)),
                                   _mm_set1_ps(0.5f));
        const __m128i zero = _mm_setzero_si128();
        const int64_t end = hi - lo >= 4 ? lo + (hi - lo) / 4 * 4 : lo;
        for (int64_t start = lo; start < end; start += kStretch) {
            const int64_t n = std::min(kStretch, end - start);
            for (int64_t j = 0; j < n; j += 4, centre = _mm_add_ps(centre, _mm_set1_ps(4.0f))) {
                const __m128 dx = _mm_sub_ps(centre, x);
                const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), ddy);
                const __m128 inside = _mm_cmplt_ps(d2, r2);
                // Inside the dot d2 < r2: when r2 > 2^24 the factor is 0, else
                // the truncated d2 is exact as a float and so is its product
                // with the factor while below 2^24, i.e. below entry 256; a
                // product past it rounds to 256 or more and is clamped like the
                // pixel loop's.
                const __m128 scaled =
                    _mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(d2)), qs), _mm_set1_ps(255.0f));
                const __m128 entry =
                    _mm_or_ps(_mm_and_ps(inside, scaled), _mm_andnot_ps(inside, _mm_set1_ps(256.0f)));
                _mm_store_si128(reinterpret_cast<__m128i*>(at + j), _mm_cvttps_epi32(entry));
            }
            uint32_t* p = row + start;
            for (int64_t j = 0; j < n; j += 4) {
                const uint32_t* e = at + j;
                const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
                const __m128i c01 = _mm_unpacklo_epi8(pixels, zero), c23 = _mm_unpackhi_epi8(pixels, zero);
                __m128i lo2, hi2;
                // Only the dot's core has white in it: elsewhere the second step is skipped.
                const __m128i entries = _mm_load_si128(reinterpret_cast<const __m128i*>(e));
                if (_mm_movemask_epi8(_mm_cmplt_epi32(entries, white_until)) != 0) {
                    lo2 = mix<true>(c01, both(color, e[0], e[1]), both(white, e[0], e[1]));
                    hi2 = mix<true>(c23, both(color, e[2], e[3]), both(white, e[2], e[3]));
                } else {
                    lo2 = mix<false>(c01, both(color, e[0], e[1]), zero);
                    hi2 = mix<false>(c23, both(color, e[2], e[3]), zero);
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p + j), _mm_packus_epi16(lo2, hi2));
            }
        }
        return end;
    }
};
#endif

// One dot prepared for painting: everything that does not change from row to
// row. Painting goes row by row so that several dots over the same rows can be
// applied while a row is in the cache, each pixel seeing the dots in order.
class GlowDot {
  public:
    GlowDot() = default;
    GlowDot(std::size_t width, std::size_t height, float x, float y, float r, float f, uint32_t color)
        : x_(x), y_(y), r2_(r * r), profile_(&glow::PROFILE.table()) {
        A_ = static_cast<uint32_t>(sat_cast<int32_t>(std::min(f, 1.0f) * 256.0f));
        q_ = sat_cast<uint64_t>(16777216.0f / r2_);
        px0_ = std::max<int64_t>(num::floor_sat<int64_t>(x - r), 0);
        px1_ = std::min<int64_t>(num::ceil_sat<int64_t>(x + r), static_cast<int64_t>(width));
        py0_ = std::max<int64_t>(num::floor_sat<int64_t>(y - r), 0);
        py1_ = std::min<int64_t>(num::ceil_sat<int64_t>(y + r), static_cast<int64_t>(height));
        k_[0] = static_cast<int32_t>(color >> 16 & 0xFF);
        k_[1] = static_cast<int32_t>(color >> 8 & 0xFF);
        k_[2] = static_cast<int32_t>(color & 0xFF);
#if defined(__SSE2__)
        // The lanes need every squared distance of the dot's rows (up to
        // (2r + 4)^2) to stay far below 2^31 and columns exact as floats; no
        // setting makes a dot too large for that, but one would take the pixel
        // loop alone.
        lanes_ = r < 8192.0f && width < (std::size_t{1} << 22) && q_ <= 0xFFFFFFFFu;
        if (lanes_) four_.prepare(*profile_, A_, k_, q_, r2_, x_);
#endif
    }

    int64_t first_row() const { return py0_; }
    int64_t end_row() const { return py1_; }

    // Paints the dot's chord of row py (which must lie in [first_row, end_row)).
    void paint_row(uint32_t* row, int64_t py) const {
        const float dy = static_cast<float>(py) + 0.5f - y_;
        const float rest = r2_ - dy * dy;
        if (!(rest > 0.0f)) return;
        // The row's chord, widened by a pixel each side; the exact test below decides.
        const float half = std::sqrt(rest);
        const int64_t lo = std::max(px0_, num::floor_sat<int64_t>(x_ - half - 0.5f) - 1);
        const int64_t hi = std::min(px1_, num::ceil_sat<int64_t>(x_ + half - 0.5f) + 2);
        int64_t px = lo;
#if defined(__SSE2__)
        if (lanes_) px = four_.run(row, lo, hi, dy * dy);
#endif
        for (; px < hi; ++px) pixel(row[px], px, dy);
    }

  private:
    void pixel(uint32_t& p, int64_t px, float dy) const {
        const float dx = static_cast<float>(px) + 0.5f - x_;
        const float d2 = dx * dx + dy * dy;
        if (!(d2 < r2_)) return;
        const uint64_t idx = std::min<uint64_t>((sat_cast<uint64_t>(d2) * q_) >> 16, 255);
        const glow::Step& s = (*profile_)[idx];
        const int32_t cw = static_cast<int32_t>((A_ * s.color_weight) >> 8);
        const int32_t ww = static_cast<int32_t>((A_ * s.white_weight) >> 8);
        if (cw == 0 && ww == 0) return;
        // Both steps stay within 0..255: cw and ww are at most 255.
        const auto mix = [cw, ww](int32_t old, int32_t target) {
            const int32_t c1 = old + cw * (target - old) / 255;
            return ww == 0 ? c1 : c1 + (255 - c1) * ww / 255;
        };
        p = (p & 0xFF000000u) |
            static_cast<uint32_t>(mix(static_cast<int32_t>(p >> 16 & 0xFF), k_[0])) << 16 |
            static_cast<uint32_t>(mix(static_cast<int32_t>(p >> 8 & 0xFF), k_[1])) << 8 |
            static_cast<uint32_t>(mix(static_cast<int32_t>(p & 0xFF), k_[2]));
    }

    float x_ = 0.0f, y_ = 0.0f, r2_ = 0.0f;
    uint32_t A_ = 0;
    uint64_t q_ = 0;
    int64_t px0_ = 0, px1_ = 0, py0_ = 0, py1_ = 0;
    int32_t k_[3] = {};
    const glow::Table* profile_ = nullptr;
#if defined(__SSE2__)
    bool lanes_ = false;
    Lanes four_;
#endif
};

// Paints the dots row by row, each row once for all of them: a pixel still
// sees the dots in list order, and a row under several large dots is fetched
// from memory once instead of once per dot.
void paint_dot_rows(std::span<uint32_t> buffer, std::size_t width, std::span<const GlowDot> dots,
                    int64_t first = 0, int64_t end = INT64_MAX) {
    if (dots.empty()) return;
    int64_t lo = dots[0].first_row(), hi = dots[0].end_row();
    for (const GlowDot& d : dots) {
        lo = std::min(lo, d.first_row());
        hi = std::max(hi, d.end_row());
    }
    first = std::max(first, lo);
    end = std::min(end, hi);
    for (int64_t py = first; py < end; ++py) {
        uint32_t* row = buffer.data() + static_cast<std::size_t>(py) * width;
        for (const GlowDot& d : dots)
            if (py >= d.first_row() && py < d.end_row()) d.paint_row(row, py);
    }
}

}  // namespace

void paint_glow_dot(std::span<uint32_t> buffer, std::size_t width, std::size_t height, float x, float y,
                    float r, float f, uint32_t color) {
    const GlowDot dot(width, height, x, y, r, f, color);
    paint_dot_rows(buffer, width, std::span(&dot, 1));
}

DamageRect paint_blink(std::span<uint32_t> buffer, std::size_t width, std::size_t height,
                       const BlinkAnimation& blink, std::optional<std::pair<double, double>> cursor,
                       std::chrono::steady_clock::time_point now, RowsCallback before_rows) {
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

    // The dots of up to a batch of shapes go over the rows together; the first
    // batch goes band by band behind the caller's preparation of the rows.
    std::array<GlowDot, 8> dots;
    std::size_t pending = 0;
    bool prepared = !before_rows;
    const auto prepare_all = [&] {
        if (!prepared) before_rows(0, height);
        prepared = true;
    };
    const auto paint_dots = [&] {
        const std::span<const GlowDot> batch(dots.data(), pending);
        pending = 0;
        if (prepared) return paint_dot_rows(buffer, width, batch);
        prepared = true;
        // A few rows at a time: the restored band is still in the first-level cache.
        constexpr std::size_t kBand = 4;
        for (std::size_t first = 0; first < height; first += kBand) {
            const std::size_t end = std::min(height, first + kBand);
            before_rows(first, end);
            paint_dot_rows(buffer, width, batch, static_cast<int64_t>(first), static_cast<int64_t>(end));
        }
    };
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
            prepare_all();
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
            dots[pending++] = GlowDot(width, height, x, y, r, f, sq.color);
            if (pending == dots.size()) paint_dots();
        }
    }
    if (pending != 0) paint_dots();
    prepare_all();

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

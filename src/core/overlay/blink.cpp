#include "core/overlay/blink.hpp"

#include <algorithm>
#include <cmath>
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
    for (int64_t py = py0; py < py1; ++py) {
        const float dy = static_cast<float>(py) + 0.5f - y;
        const float rest = r2 - dy * dy;
        if (!(rest > 0.0f)) continue;
        // The row's chord, widened by a pixel each side; the exact test below decides.
        const float half = std::sqrt(rest);
        const int64_t lo = std::max(px0, num::floor_sat<int64_t>(x - half - 0.5f) - 1);
        const int64_t hi = std::min(px1, num::ceil_sat<int64_t>(x + half - 0.5f) + 2);
        uint32_t* row = buffer.data() + static_cast<std::size_t>(py) * width;
        for (int64_t px = lo; px < hi; ++px) {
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

/*
 * Paints three small marks straight into a word buffer: a row of color swatches, a triangle with
 * softened edges, and a cursor made by inverting pixels. The swatches rely on the clipping of the
 * primitives, while the triangle limits its pixel range beforehand and the cursor tests each
 * pixel. The swatch row and the cursor return the rectangle they may have touched, which can reach
 * outside the buffer; the triangle returns nothing.
 */
#include "core/overlay/shapes.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/overlay/primitives.hpp"
#include "platform/num.hpp"

namespace zolt::core::overlay::shapes {

using num::clamp_cast;

DamageRect draw_color_deck(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                           int32_t y, std::size_t available, std::span<const Pick> picks, uint32_t outline) {
    const auto n = static_cast<int64_t>(picks.size());
    if (n == 0) return {x, y, 0, 0};
    const int64_t avail = clamp_cast<int64_t>(available);
    // Swatches are 14 wide with gaps of 2 and no gap after the last, so three need 46. In 60
    // available pixels the row moves right by 7. In 40 the step becomes (40 - 14) / 2 = 13, which
    // puts them at 0, 13 and 26, the last one ending exactly at 40.
    const int64_t needed = 16 * n - 2;
    int64_t left = x;
    if (needed < avail) left += (avail - needed) / 2;
    // A box narrower than one swatch stacks them all at the left edge instead
    // of walking backwards.
    const double step = (n == 1 || avail >= needed) ? 16.0
                                                    : static_cast<double>(std::max<int64_t>(avail - 14, 0)) /
                                                          static_cast<double>(n - 1);
    const auto lx = clamp_cast<int32_t>(left);
    // The record reaches the right edge of the rightmost swatch: the width the
    // deck was given, unless the swatches stand wider than that (a box narrower
    // than one swatch), where a narrower record would leave them behind.
    int64_t right = left + std::min(needed, avail);
    for (int64_t i = 0; i < n; ++i) {
        // Each offset is rounded from i * step rather than added to the previous one, so rounding
        // errors do not build up along the row.
        const int64_t sx = left + num::round_sat<int64_t>(static_cast<double>(i) * step);
        const auto sxi = clamp_cast<int32_t>(sx);
        // The outline takes the outer ring of the 14 x 14 square and the fill the 12 x 12 inside
        // it. When the step is below 14, later swatches cover the right part of earlier ones.
        primitives::draw_rect(buffer, width, height, sxi, y, 14, 14, outline);
        primitives::fill_rect(buffer, width, height, clamp_cast<int32_t>(sx + 1),
                              clamp_cast<int32_t>(int64_t{y} + 1), 12, 12,
                              picks[static_cast<std::size_t>(i)].rgb());
        // With 10 pixels available, right starts at left + 10 and the first swatch raises it to
        // left + 14, so the width returned is at least 14.
        right = std::max(right, sx + 14);
    }
    return {lx, y, static_cast<std::size_t>(right - left), 14};
}

namespace {

struct Pt {
    float x, y;
};

// Cross product of b - a and p - a. Its sign tells on which side of the line through a and b the
// point lies; 0 means on the line.
float edge(Pt a, Pt b, float px, float py) { return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x); }

// A point is outside only when the signs are mixed, so either winding works. That matters because
// the triangles built for Up and Left wind the opposite way to those for Down and Right. Points on
// an edge count as inside.
bool inside(const std::array<Pt, 3>& t, float px, float py) {
    const float d0 = edge(t[0], t[1], px, py);
    const float d1 = edge(t[1], t[2], px, py);
    const float d2 = edge(t[2], t[0], px, py);
    const bool neg = d0 < 0 || d1 < 0 || d2 < 0;
    const bool pos = d0 > 0 || d1 > 0 || d2 > 0;
    return !(neg && pos);
}

}  // namespace

void draw_aa_triangle(std::span<uint32_t> buffer, std::size_t width, std::size_t height, Direction direction,
                      float x, float y, float size) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(size) || !(size > 0.0f)) return;
    const float cx = x + size / 2.0f;
    const float cy = y + size / 2.0f;
    // The triangle fills the middle 80% of the square: size 10 gives e = 4, leaving a margin of 1
    // on each side.
    const float e = 0.4f * size;
    std::array<Pt, 3> t{};
    switch (direction) {
        case Direction::Up:
            t = {Pt{cx, cy - e}, Pt{cx - e, cy + e}, Pt{cx + e, cy + e}};
            break;
        case Direction::Down:
            t = {Pt{cx, cy + e}, Pt{cx - e, cy - e}, Pt{cx + e, cy - e}};
            break;
        case Direction::Left:
            t = {Pt{cx - e, cy}, Pt{cx + e, cy + e}, Pt{cx + e, cy - e}};
            break;
        case Direction::Right:
            t = {Pt{cx + e, cy}, Pt{cx - e, cy + e}, Pt{cx - e, cy - e}};
            break;
    }
    // Sample positions at the centres of a 4 x 4 grid within a pixel. The number of hits out of 16
    // becomes the pixel's coverage.
    static constexpr std::array<float, 4> offs{0.125f, 0.375f, 0.625f, 0.875f};
    // The ranges are inclusive and may take in a pixel too many, which then scores no hits and is
    // skipped. A square wholly outside the buffer gives first > last, so the loops do not run.
    const int64_t px0 = std::max<int64_t>(num::floor_sat<int64_t>(x), 0);
    const int64_t py0 = std::max<int64_t>(num::floor_sat<int64_t>(y), 0);
    const int64_t px1 = std::min<int64_t>(num::ceil_sat<int64_t>(x + size), static_cast<int64_t>(width) - 1);
    const int64_t py1 = std::min<int64_t>(num::ceil_sat<int64_t>(y + size), static_cast<int64_t>(height) - 1);
    static constexpr std::array<float, 3> target{255.0f, 204.0f, 0.0f};
    for (int64_t py = py0; py <= py1; ++py) {
        for (int64_t px = px0; px <= px1; ++px) {
            int k = 0;
            for (float b : offs)
                for (float a : offs)
                    if (inside(t, static_cast<float>(px) + a, static_cast<float>(py) + b)) ++k;
            if (k == 0) continue;
            const float c = static_cast<float>(k) / 16.0f;
            uint32_t& p = buffer[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)];
            uint32_t out = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const int shift = 16 - 8 * ch;
                const auto old = static_cast<float>(p >> shift & 0xFFu);
                // With 4 hits c is 0.25, so an old red of 100 becomes 100 * 0.75 + 255 * 0.25 =
                // 138.75 before conversion.
                const float v = old * (1.0f - c) + target[static_cast<std::size_t>(ch)] * c;
                out |= static_cast<uint32_t>(num::sat_cast<uint8_t>(v)) << shift;
            }
            p = out;
        }
    }
}

DamageRect draw_satellite_cursor(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                                 int32_t y) {
    // The XOR undoes itself: drawing the cursor again at the same point brings back the earlier
    // colors, provided nothing else changed those pixels in between. The top byte is left alone.
    const auto flip = [&](int64_t px, int64_t py) {
        if (px < 0 || py < 0 || px >= static_cast<int64_t>(width) || py >= static_cast<int64_t>(height))
            return;
        buffer[static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)] ^= 0xFFFFFFu;
    };
    const int64_t cx = x;
    const int64_t cy = y;
    flip(cx, cy);
    for (const int64_t sx : {-1, 1}) {
        for (const int64_t sy : {-1, 1}) {
            const int64_t kx = cx + 10 * sx;
            const int64_t ky = cy + 10 * sy;
            // Each arm runs from the corner 8 pixels towards the point's row or column.
            for (int64_t i = 0; i < 8; ++i) {
                flip(kx - sx * i, ky);
                flip(kx, ky - sy * i);
            }
        }
    }
    // The marks reach 10 pixels from the point, so this box, from -13 to +12 on each axis, leaves
    // a small margin around them.
    return {clamp_cast<int32_t>(cx - 13), clamp_cast<int32_t>(cy - 13), 26, 26};
}

}  // namespace zolt::core::overlay::shapes

// The frame painter: brings the buffer back to the plain capture (wholly, or
// only inside the recorded damage), then draws the satellite cursor, the
// magnifier, the help panel or the pick animation, and records what it drew.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

#include "core/overlay/glass.hpp"
#include "core/overlay/hud.hpp"
#include "core/overlay/overlay.hpp"
#include "core/overlay/primitives.hpp"
#include "core/overlay/shapes.hpp"
#include "core/terminal.hpp"
#include "platform/num.hpp"

namespace zolt::core::overlay {

namespace {

using num::clamp_cast;
using num::round_sat;
using num::sat_cast;

constexpr uint32_t kOutsideTile = 0xFF000000u;

uint32_t fmix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x85EBCA6Bu;
    v ^= v >> 13;
    v *= 0xC2B2AE35u;
    v ^= v >> 16;
    return v;
}

float pmod(float a, float n) { return std::fmod(std::fmod(a, n) + n, n); }

// The falling streams shown where the grid looks beyond every monitor.
uint32_t rain_color(int32_t sx, int32_t sy, float t) {
    uint32_t color = 0x010401;
    const uint32_t k = fmix(static_cast<uint32_t>(sx) + 0xDEADC0DEu);
    if (k % 8 == 0) {
        float speed = float(k % 12 + 3), length = float(k % 200 + 200);
        float v = pmod(float(sy) - speed * t, length) / length;
        if (v < 0.4f) color = 0x000501u + (sat_cast<uint32_t>(v / 0.4f * 50.0f) << 8);
    }
    const uint32_t m = fmix(static_cast<uint32_t>(sx >> 1));
    if (m % 3 == 0) {
        float speed = float(m % 60 + 40), length = float(m % 100 + 150);
        float v = pmod(float(sy) - speed * t, length) / length;
        if (v < 0.3f) {
            float u = v / 0.3f;
            if (u > 0.95f)
                color = 0xE8FFE8;
            else if (u > 0.7f)
                color = 0x20FF60;
            else
                color = 0x001400u + (sat_cast<uint32_t>(u * 180.0f) << 8);
        }
    }
    return color;
}

}  // namespace

// Columns [x0, x1) and rows [y0, y1), already clipped to the buffer.
struct ClipRect {
    int64_t x0, x1, y0, y1;
};

namespace {

// Copies columns [x0, x1) of one row back from the tile; what lies past the
// end of a smaller tile gets the same fill a full copy gives.
void restore_span(std::span<uint32_t> buf, uint32_t width, std::span<const uint32_t> tile_pixels, int64_t row,
                  int64_t x0, int64_t x1) {
    if (x1 <= x0) return;
    const size_t start = size_t(row) * width + size_t(x0);
    const size_t end = size_t(row) * width + size_t(x1);
    if (end > buf.size()) return;
    const size_t from_tile = std::min(end, std::max(start, tile_pixels.size()));
    if (from_tile > start)
        std::memcpy(buf.data() + start, tile_pixels.data() + start, (from_tile - start) * sizeof(uint32_t));
    if (from_tile < end) std::fill(buf.begin() + from_tile, buf.begin() + end, kOutsideTile);
}

// Areas this frame paints over wholly, whatever lay there before: copying
// the capture into them first would only be painted over.
struct Covered {
    std::array<ClipRect, 3> rects;
    size_t n = 0;
    void add(const ClipRect& r) {
        if (r.x1 > r.x0 && r.y1 > r.y0 && n < rects.size()) rects[n++] = r;
    }
};

ClipRect clip_to(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t width, uint32_t height) {
    return {std::clamp<int64_t>(x, 0, width), std::clamp<int64_t>(x + w, 0, width),
            std::clamp<int64_t>(y, 0, height), std::clamp<int64_t>(y + h, 0, height)};
}

// The magnifier's inside (the zoom grid fills or clears every pixel of it)
// and the frosted glass under its code text, when the text is shown.
struct MagnifierAreas {
    ClipRect inside;
    std::optional<ClipRect> glass;
};
MagnifierAreas magnifier_areas(const MagnifierLayout& l, uint32_t width, uint32_t height) {
    const int64_t xs = l.x, ys = l.y, S = clamp_cast<int64_t>(l.size);
    MagnifierAreas a{clip_to(xs + 1, ys + 1, S, S, width, height), std::nullopt};
    if (l.text_width != 0 && l.size >= l.text_height)
        a.glass = clip_to(clamp_cast<int32_t>(xs + S + 2), clamp_cast<int32_t>(ys + 1),
                          clamp_cast<int32_t>(l.text_width), clamp_cast<int32_t>(S), width, height);
    return a;
}

// Copies the rectangle (only its rows from `first` to before `end`) back from
// the tile (row stride = buffer width), except where this frame paints over
// it wholly.
void restore_rect(std::span<uint32_t> buf, uint32_t width, uint32_t height,
                  std::span<const uint32_t> tile_pixels, const DamageRect& r, const Covered& covered,
                  int64_t first = 0, int64_t end = INT64_MAX) {
    const int64_t x0 = std::clamp<int64_t>(r.x, 0, width);
    const int64_t x1 = std::clamp<int64_t>(int64_t{r.x} + clamp_cast<int64_t>(r.width), 0, width);
    const int64_t y0 = std::max(first, std::clamp<int64_t>(r.y, 0, height));
    const int64_t y1 =
        std::min(end, std::clamp<int64_t>(int64_t{r.y} + clamp_cast<int64_t>(r.height), 0, height));
    std::array<std::pair<int64_t, int64_t>, 3> skip;
    for (int64_t row = y0; row < y1; ++row) {
        // The covered column ranges on this row, left to right.
        size_t m = 0;
        for (size_t i = 0; i < covered.n; ++i) {
            const ClipRect& c = covered.rects[i];
            if (row >= c.y0 && row < c.y1 && c.x1 > x0 && c.x0 < x1) skip[m++] = {c.x0, c.x1};
        }
        for (size_t i = 1; i < m; ++i)
            for (size_t j = i; j > 0 && skip[j].first < skip[j - 1].first; --j)
                std::swap(skip[j], skip[j - 1]);
        int64_t at = x0;
        for (size_t i = 0; i < m; ++i) {
            restore_span(buf, width, tile_pixels, row, at, std::min(x1, skip[i].first));
            at = std::max(at, skip[i].second);
        }
        restore_span(buf, width, tile_pixels, row, at, x1);
    }
}

uint64_t area(const DamageRect& r) {
    return uint64_t(std::min<size_t>(r.width, UINT32_MAX)) * uint64_t(std::min<size_t>(r.height, UINT32_MAX));
}

}  // namespace

// The color of one source pixel of the zoom grid: the tile's own pixel, else
// the same desktop point on another monitor, else the digital rain.
uint32_t OverlayApp::cell_color(int32_t sx, int32_t sy, bool& rain) const {
    const auto& tl = tile();
    if (sx >= 0 && sy >= 0 && std::cmp_less(sx, tl.width) && std::cmp_less(sy, tl.height)) {
        size_t idx = size_t(sy) * tl.width + size_t(sx);
        if (idx < tl.words().size()) return tl.words()[idx] & 0x00FFFFFFu;
    }
    const int64_t gx = int64_t{num::floor_sat<int32_t>(double(sx) / tl.scale)} + tl.x;
    const int64_t gy = int64_t{num::floor_sat<int32_t>(double(sy) / tl.scale)} + tl.y;
    for (const auto& other : canvas.tiles) {
        if (gx < other.x || gy < other.y || gx >= int64_t{other.x} + other.logical_width ||
            gy >= int64_t{other.y} + other.logical_height)
            continue;
        const int64_t px = round_sat<int64_t>(double(gx - other.x) * other.scale);
        const int64_t py = round_sat<int64_t>(double(gy - other.y) * other.scale);
        if (px >= 0 && py >= 0 && px < int64_t{other.width} && py < int64_t{other.height}) {
            size_t idx = size_t(py) * other.width + size_t(px);
            if (idx < other.words().size()) return other.words()[idx] & 0x00FFFFFFu;
        }
        break;
    }
    rain = true;
    return rain_color(sx, sy, static_cast<float>(magnifier.time));
}

// The zoom grid one row of cells at a time: the cells' colors go into the
// first visible pixel row, which is then copied to the row's other pixel rows.
// This needs cells that stand side by side without overlapping (a zoom below 1
// widens some to one pixel, and each would cover its neighbour's column), so it
// returns false, drawing nothing, when they would not; every pixel it writes is
// the one the cell-by-cell order would leave.
bool OverlayApp::paint_grid_by_rows(std::span<uint32_t> buf, uint32_t width, uint32_t height,
                                    const MagnifierLayout& l, const ClipRect& inside, bool& drew_rain) {
    const uint32_t A = config.magnifier.aperture;
    const double z = l.zoom;
    const int64_t xs = int64_t{l.x}, ys = int64_t{l.y};
    const auto edge = [z](int64_t i, int64_t origin) {
        return round_sat<int64_t>(double(i) * z + double(origin) + 1.0);
    };
    // Column edges: cell j spans [cols[j], cols[j + 1]).
    grid_columns.resize(size_t(A) + 1);
    for (uint32_t j = 0; j <= A; ++j) grid_columns[j] = edge(j, xs);
    for (uint32_t j = 0; j < A; ++j)
        if (grid_columns[j + 1] - grid_columns[j] < 1) return false;

    const bool lines = z > 20.0;
    const uint32_t grid = config.colors.grid;
    const int32_t h = int32_t(A / 2);
    const int32_t cx = sat_cast<int32_t>(cursor->first), cy = sat_cast<int32_t>(cursor->second);
    const int64_t iw = width, ih = height;
    // The columns the cells cover inside the buffer.
    const int64_t span_l = std::clamp<int64_t>(grid_columns[0], 0, iw);
    const int64_t span_r = std::clamp<int64_t>(grid_columns[A], 0, iw);
    // The inside is cleared first, except where the cells will cover every
    // pixel anyway: their columns, over rows that follow on without a gap.
    int64_t covered_top = 0, covered_bottom = 0;
    {
        bool rows_follow_on = true;
        for (uint32_t i = 0; i < A && rows_follow_on; ++i)
            rows_follow_on = edge(int64_t{i} + 1, ys) - edge(i, ys) >= 1;
        if (rows_follow_on && span_r > span_l) {
            covered_top = std::clamp<int64_t>(edge(0, ys), 0, ih);
            covered_bottom = std::clamp<int64_t>(edge(A, ys), 0, ih);
        }
    }
    const auto clear = [&](int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
        for (int64_t r = y0; r < y1; ++r)
            if (x1 > x0)
                std::fill(buf.data() + size_t(r) * width + x0, buf.data() + size_t(r) * width + x1, 0u);
    };
    if (covered_bottom <= covered_top) {
        clear(inside.x0, inside.x1, inside.y0, inside.y1);
    } else {
        clear(inside.x0, inside.x1, inside.y0, std::min(covered_top, inside.y1));
        clear(inside.x0, inside.x1, std::max(covered_bottom, inside.y0), inside.y1);
        const int64_t y0 = std::max(covered_top, inside.y0), y1 = std::min(covered_bottom, inside.y1);
        clear(inside.x0, std::min(span_l, inside.x1), y0, y1);
        clear(std::max(span_r, inside.x0), inside.x1, y0, y1);
    }
    if (span_r <= span_l) return true;
    const auto span = size_t(span_r - span_l);
    for (uint32_t i = 0; i < A; ++i) {
        const int64_t top = edge(i, ys);
        const int64_t bottom = std::max(edge(int64_t{i} + 1, ys), top + 1);
        if (bottom <= 0 || top >= ih) continue;
        const int64_t r0 = std::max<int64_t>(top, 0), r1 = std::min(bottom, ih);
        const int32_t sy = clamp_cast<int32_t>(int64_t{cy} - h + i);
        uint32_t* first = buf.data() + size_t(r0) * width;
        for (uint32_t j = 0; j < A; ++j) {
            const int64_t left = grid_columns[j], right = grid_columns[j + 1];
            if (right <= 0 || left >= iw) continue;
            const int32_t sx = clamp_cast<int32_t>(int64_t{cx} - h + j);
            const uint32_t c = cell_color(sx, sy, drew_rain);
            std::fill(first + std::max<int64_t>(left, 0), first + std::min(right, iw), c);
            if (lines) {
                // The outline's left and right columns; its top and bottom rows follow below.
                if (left >= 0) first[left] = grid;
                if (right - 1 < iw) first[right - 1] = grid;
            }
        }
        for (int64_t r = r0 + 1; r < r1; ++r)
            std::memcpy(buf.data() + size_t(r) * width + size_t(span_l), first + span_l,
                        span * sizeof(uint32_t));
        if (lines) {
            for (const int64_t r : {top, bottom - 1})
                if (r >= r0 && r < r1) {
                    uint32_t* row = buf.data() + size_t(r) * width;
                    std::fill(row + span_l, row + span_r, grid);
                }
        }
    }
    return true;
}

void OverlayApp::paint_magnifier(std::span<uint32_t> buf, uint32_t width, uint32_t height,
                                 const MagnifierLayout& l, bool& drew_rain, DamageRect& frame_rect) {
    const int32_t x = l.x, y = l.y;
    const size_t S = l.size;
    const int64_t xs = int64_t{x}, ys = int64_t{y};
    // 1. Frame.
    primitives::draw_rect(buf, width, height, x, y, S + 2, S + 2, frame_color);
    // 2. The inside, cleared.
    const MagnifierAreas areas = magnifier_areas(l, width, height);
    const ClipRect& inside = areas.inside;
    const int64_t in_x0 = inside.x0, in_x1 = inside.x1, in_y0 = inside.y0, in_y1 = inside.y1;
    // 3. Zoom grid.
    const uint32_t A = config.magnifier.aperture;
    const double z = l.zoom;
    const int32_t h = int32_t(A / 2);
    const int32_t cx = sat_cast<int32_t>(cursor->first), cy = sat_cast<int32_t>(cursor->second);
    auto edge = [&](int64_t i, int64_t origin) {
        return round_sat<int64_t>(double(i) * z + double(origin) + 1.0);
    };
    if (A >= 1 && paint_grid_by_rows(buf, width, height, l, inside, drew_rain)) {
        // Done row by row, the inside cleared where the cells do not cover it.
    } else if (primitives::fill_rect(buf, width, height, clamp_cast<int32_t>(in_x0),
                                     clamp_cast<int32_t>(in_y0), in_x1 - in_x0, in_y1 - in_y0, 0);
               A >= 1) {
        const bool lines = z > 20.0;
        for (uint32_t i = 0; i < A; ++i) {
            int64_t top = edge(i, ys), bottom = edge(int64_t{i} + 1, ys);
            if (bottom - top < 1) bottom = top + 1;
            if (bottom <= 0 || top >= int64_t{height}) continue;
            const int32_t sy = clamp_cast<int32_t>(int64_t{cy} - h + i);
            for (uint32_t j = 0; j < A; ++j) {
                int64_t left = edge(j, xs), right = edge(int64_t{j} + 1, xs);
                if (right - left < 1) right = left + 1;
                if (right <= 0 || left >= int64_t{width}) continue;
                const int32_t sx = clamp_cast<int32_t>(int64_t{cx} - h + j);
                const uint32_t c = cell_color(sx, sy, drew_rain);
                primitives::fill_rect(buf, width, height, clamp_cast<int32_t>(left), clamp_cast<int32_t>(top),
                                      right - left, bottom - top, c);
                if (lines)
                    primitives::draw_rect(buf, width, height, clamp_cast<int32_t>(left),
                                          clamp_cast<int32_t>(top), size_t(right - left),
                                          size_t(bottom - top), config.colors.grid);
            }
        }
    }
    // 4. Aim box.
    if (config.magnifier.show_aim) {
        const int64_t a = config.magnifier.aim_size;
        const int64_t c0 = int64_t{h} - a / 2, c1 = int64_t{h} + a / 2 + 1;
        const int64_t left = edge(c0, xs), top = edge(c0, ys);
        const int64_t w = std::max<int64_t>(edge(c1, xs) - left, 1),
                      hh = std::max<int64_t>(edge(c1, ys) - top, 1);
        primitives::draw_rect(buf, width, height, clamp_cast<int32_t>(left), clamp_cast<int32_t>(top),
                              size_t(w), size_t(hh), config.colors.aim);
    }
    // 5. Code-text panel on frosted glass; only when the text fits beside the grid.
    std::optional<DamageRect> text_rect;
    if (areas.glass) {
        const int32_t px = clamp_cast<int32_t>(xs + int64_t(S) + 1);
        primitives::draw_rect(buf, width, height, px, y, l.panel_width, l.box_height, frame_color);
        const auto& tl = tile();
        const int32_t gx = clamp_cast<int32_t>(xs + int64_t(S) + 2), gy = clamp_cast<int32_t>(ys + 1);
        if (tl.words().size() >= size_t(width) * height) {
            glass::draw_frosted_rect(buf, width, height, gx, gy, clamp_cast<int32_t>(l.text_width),
                                     clamp_cast<int32_t>(S), tl.words(), glass_scratch_a, glass_scratch_b,
                                     config.physics.blur_radius, config.colors.background,
                                     config.physics.glass_opacity);
        } else {
            // A tile smaller than the buffer cannot serve as the glass's source
            // image: the glass would read past its end.
            primitives::fill_rect(buf, width, height, gx, gy, clamp_cast<int64_t>(l.text_width), int64_t(S),
                                  config.colors.background);
        }
        if (l.text) {
            const float f = magnifier.font_scale();
            const float spacing = config.templates.show.line_spacing;
            const auto [mw, mh] = magnifier.renderer.measure_text_bounds(*l.text, f, spacing);
            (void)mw;
            const double ty = double(ys + 1) + double(S) * 0.5 - double(magnifier.renderer.ink_top()) * f -
                              double(mh) * 0.5 - double(magnifier.renderer.ascent()) * f + 2.0;
            const int32_t tx = clamp_cast<int32_t>(xs + int64_t(S) + 2), tyi = sat_cast<int32_t>(ty);
            magnifier.renderer.draw_text_scaled(buf, width, height, tx, tyi, *l.text,
                                                config.colors.foreground, l.text_width, f, spacing,
                                                config.font.dim_zeros);
            // Glyphs may reach past the box (the block sits two pixels low, and
            // brackets or descenders leave the digits' ink box): record where
            // they can land, one pixel size below the last baseline.
            const auto& r = magnifier.renderer;
            const double lines = double(std::count(l.text->begin(), l.text->end(), '\n'));
            const double bottom = double(tyi) + double(r.ascent() * f) +
                                  lines * double(spacing * r.ink_height() * f) + double(r.size() * f);
            text_rect = DamageRect{clamp_cast<int32_t>(int64_t{tx} - 2),
                                   clamp_cast<int32_t>(int64_t{tyi} - 2), l.text_width + 4,
                                   size_t(std::max<int64_t>(num::ceil_sat<int64_t>(bottom) - tyi + 4, 0))};
        }
    }
    // 6. Deck flash over the grid's inside.
    if (deck_flash > 0.0f) {
        const uint32_t a = std::min<uint32_t>(sat_cast<uint32_t>(deck_flash * 256.0f), 256);
        for (int64_t r = in_y0; r < in_y1; ++r) {
            uint32_t* row = buf.data() + size_t(r) * width;
            for (int64_t c = in_x0; c < in_x1; ++c) row[c] = primitives::blend256(row[c], 0xFFFFFF, a);
        }
    }
    // 8. Color deck, under the box, or above it when there is no room below.
    frame_rect = DamageRect{x, y, l.total_width, l.box_height};
    if (text_rect) frame_rect = hud::union_of(frame_rect, *text_rect);
    if (!picks.empty()) {
        const int64_t bh = int64_t(l.box_height);
        int64_t deck_y = ys + bh + 16 <= int64_t{height} ? ys + bh + 2 : ys - 16;
        if (deck_y < 0) deck_y = ys + bh + 2;
        const DamageRect deck = shapes::draw_color_deck(buf, width, height, x, clamp_cast<int32_t>(deck_y),
                                                        l.box_height, picks, frame_color);
        frame_rect = hud::union_of(frame_rect, deck);
    }
}

bool OverlayApp::paint(std::span<uint32_t> buffer, uint32_t width, uint32_t height) {
    // 1.
    if (width == 0 || height == 0) return false;
    const TimePoint t = now();
    const auto& tl = tile();
    const size_t ti = tile_index();
    const std::span<const uint32_t> tile_pixels = tl.words();
    const size_t frame_words = std::min(buffer.size(), size_t(width) * height);
    std::span<uint32_t> buf = buffer.first(frame_words);

    // 2. Background: repair what the queue says changed, or copy it all; a
    // buffer that already holds the tile's words as they are needs neither.
    const bool pristine = take_pristine(buffer.data(), ti);
    const auto known = buffer_tiles.find(buffer.data());
    const bool repair =
        !pristine && known != buffer_tiles.end() && known->second == ti && cursor && !damage.empty();
    // Under the fireflies farewell the repair waits for the animation, which
    // takes it a band of rows at a time just before painting over that band.
    const bool defer = repair && !finished && blink && blink->style == BlinkStyle::Fireflies;
    std::array<DamageRect, 17> deferred;
    size_t n_deferred = 0;
    Covered keep;
    const auto restore = [&](const DamageRect& r) {
        if (defer && n_deferred < deferred.size())
            deferred[n_deferred++] = r;
        else
            restore_rect(buf, width, height, tile_pixels, r, keep);
    };
    if (repair) {
        // The help panel, drawn fresh or from its cache, covers its whole area.
        if (hud_painted()) {
            const hud::Geometry g = hud::geometry(hud_offset, scale, width, height);
            keep.add({g.x0, g.x1, g.y0, g.y1});
        }
        if (layout && !finished && !blink) {
            const MagnifierAreas m = magnifier_areas(*layout, width, height);
            keep.add(m.inside);
            if (m.glass) keep.add(*m.glass);
        }
        // Records of consecutive frames overlap almost wholly (a box that moved
        // a pixel); restoring their union once copies far less than each alone.
        // Restoring more than was damaged is harmless: every overlay is drawn
        // again below.
        std::array<DamageRect, 16> merged;
        size_t n = 0;
        for (const auto& r : damage) {
            DamageRect cur = r;
            for (size_t i = 0; i < n;) {
                const DamageRect u = hud::union_of(merged[i], cur);
                if (area(u) <= area(merged[i]) + area(cur)) {
                    cur = u;
                    merged[i] = merged[--n];
                    i = 0;
                } else {
                    ++i;
                }
            }
            if (n < merged.size()) {
                merged[n++] = cur;
            } else {
                restore(cur);
            }
        }
        for (size_t i = 0; i < n; ++i) restore(merged[i]);
        // A panel that stood still left only small records behind; when it now
        // moves or goes away, its old area in this older buffer must go too.
        if (auto stale = hud_stale_area(width, height)) restore(*stale);
    } else {
        if (!pristine) {
            const size_t n = std::min(tile_pixels.size(), buf.size());
            if (n < buf.size()) std::fill(buf.begin() + n, buf.end(), kOutsideTile);
            std::memcpy(buf.data(), tile_pixels.data(), n * sizeof(uint32_t));
        }
        buffer_tiles[buffer.data()] = ti;
    }

    // 3.
    if (finished) return repair;

    if (blink) {
        // 4. Pick animation only.
        auto restore_rows = [&](size_t first, size_t end) {
            for (size_t i = 0; i < n_deferred; ++i)
                restore_rect(buf, width, height, tile_pixels, deferred[i], keep, static_cast<int64_t>(first),
                             static_cast<int64_t>(end));
        };
        const DamageRect r = paint_blink(buf, width, height, *blink, cursor, t,
                                         defer ? RowsCallback(restore_rows) : RowsCallback());
        if (hud_prev_rect) {
            damage.cut_push(*hud_prev_rect);
            hud_prev_rect.reset();
            hud_partial_record = false;
        }
        damage.cut_push(r);
    } else {
        if (!cursor) {
            // 5. The pointer left: start over when it comes back.
            if (!damage.empty()) reset_for_return();
        } else {
            // 6. Satellite cursor.
            std::optional<DamageRect> sat;
            if (pointer) {
                const double dx = cursor->first - pointer->first, dy = cursor->second - pointer->second;
                if (std::sqrt(dx * dx + dy * dy) > 10.0)
                    sat = shapes::draw_satellite_cursor(buf, width, height, sat_cast<int32_t>(cursor->first),
                                                        sat_cast<int32_t>(cursor->second));
            }
            // 7. Magnifier.
            std::optional<DamageRect> frame_rect;
            if (layout) {
                MagnifierLayout l = std::move(*layout);
                layout.reset();
                bool drew_rain = false;
                DamageRect fr;
                paint_magnifier(buf, width, height, l, drew_rain, fr);
                if (drew_rain) needs_redraw = true;
                frame_rect = fr;
            }
            // 8. Records.
            if (sat) damage.cut_push(*sat);
            if (frame_rect) damage.cut_push(*frame_rect);
        }
        // 9. Help panel.
        paint_hud(buf, width, height, t);
    }

    // 10. First frame timing.
    if (created) {
        terminal::log_step(
            "Perf", "First Redraw completed in {}ms",
            t > *created ? std::chrono::duration_cast<std::chrono::milliseconds>(t - *created).count() : 0);
        created.reset();
    }
    return repair;
}

void OverlayApp::reset_for_return() {
    restart_magnifier();
    // Every buffer still shows the old overlay, and the records that would
    // repair the older ones go with the queue: all of them start over in full.
    invalidate_render();
    last_frame.reset();
    hud_offset = config.hud.show ? 0.0 : -700.0;
    hud_arrived_at.reset();
    hud_gate_start.reset();
    hud_first_frame = config.hud.show;
}

}  // namespace zolt::core::overlay

/*
 * Works out which rectangle of each tile a set of probe points needs, and answers samples from
 * tiles that hold only such rectangles. plan_windows runs before a capture and fixes the windows;
 * source_rect carries a window back through the output's transform to the buffer it is read from;
 * the WindowCanvas samplers then read the captured words. The tile and window vectors run in
 * parallel, one entry per monitor.
 */
#include "core/capture/window.hpp"

#include <algorithm>
#include <utility>

namespace zolt::core::capture {

WindowCanvas WindowCanvas::whole(PhysicalCanvas canvas) {
    WindowCanvas out;
    out.windows.reserve(canvas.tiles.size());
    // The sizes are read here, before the tiles are moved out of the canvas.
    for (const auto& t : canvas.tiles) out.windows.emplace_back(SplitRect{0, 0, t.width, t.height});
    out.tiles = std::move(canvas.tiles);
    return out;
}

std::optional<uint32_t> WindowCanvas::sample_in_tile_average(std::size_t tile, int32_t x, int32_t y,
                                                             int32_t radius) const noexcept {
    // A missing window means that the tile has no pixels to read.
    if (tile >= tiles.size() || tile >= windows.size() || !windows[tile]) return std::nullopt;
    const MonitorTile& t = tiles[tile];
    return box_average(t.words().data(), *windows[tile], t.width, t.height, x, y, radius);
}

std::optional<uint32_t> WindowCanvas::sample(const ProbePoint& point, int32_t radius) const noexcept {
    const auto p = locate(tiles, point);
    if (!p) return std::nullopt;
    return sample_in_tile_average(p->tile, p->x, p->y, radius);
}

std::vector<std::optional<SplitRect>> plan_windows(const std::vector<MonitorTile>& tiles,
                                                   const std::vector<ProbePoint>& points, int32_t radius) {
    struct Bounds {
        int64_t x0, y0, x1, y1;
    };
    std::vector<std::optional<Bounds>> bounds(tiles.size());
    // 64-bit sums keep a point near INT32_MAX plus a large radius from overflowing; a negative
    // radius counts as 0.
    const int64_t r = std::max(radius, 0);
    for (const ProbePoint& point : points) {
        const auto p = locate(tiles, point);
        if (!p) continue;
        const MonitorTile& t = tiles[p->tile];
        // A physical point may name a pixel outside its tile; it gets no window.
        if (p->x < 0 || p->y < 0 || static_cast<uint32_t>(p->x) >= t.width ||
            static_cast<uint32_t>(p->y) >= t.height) {
            continue;
        }
        // The box cut to the tile, as the sampler reads it.
        const Bounds b{std::max<int64_t>(p->x - r, 0), std::max<int64_t>(p->y - r, 0),
                       std::min<int64_t>(p->x + r + 1, t.width), std::min<int64_t>(p->y + r + 1, t.height)};
        // Bounds are half-open and grow to hold every box: with radius 2, points at x = 5 and x =
        // 9 give 3..8 and 7..12, together 3..12, which is a width of 9.
        auto& have = bounds[p->tile];
        if (!have) {
            have = b;
        } else {
            have = Bounds{std::min(have->x0, b.x0), std::min(have->y0, b.y0), std::max(have->x1, b.x1),
                          std::max(have->y1, b.y1)};
        }
    }
    std::vector<std::optional<SplitRect>> out(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (!bounds[i]) continue;
        const Bounds& b = *bounds[i];
        out[i] = SplitRect{static_cast<uint32_t>(b.x0), static_cast<uint32_t>(b.y0),
                           static_cast<uint32_t>(b.x1 - b.x0), static_cast<uint32_t>(b.y1 - b.y0)};
    }
    return out;
}

SplitRect source_rect(Transform t, uint32_t w, uint32_t h, const SplitRect& window) noexcept {
    // Where tile pixel (col, row) comes from in the w x h buffer: the inverse of
    // orient::mapping_for.
    const auto from = [&](uint32_t col, uint32_t row) -> std::pair<uint32_t, uint32_t> {
        switch (t) {
            case Transform::Normal:
                return {col, row};
            case Transform::Rot90:
                return {row, h - 1 - col};
            case Transform::Rot180:
                return {w - 1 - col, h - 1 - row};
            case Transform::Rot270:
                return {w - 1 - row, col};
            case Transform::Flipped:
                return {w - 1 - col, row};
            case Transform::Flipped90:
                return {row, col};
            case Transform::Flipped180:
                return {col, h - 1 - row};
            case Transform::Flipped270:
                return {w - 1 - row, h - 1 - col};
        }
        return {col, row};
    };
    // An empty window has no last pixel; the subtraction of 1 below would wrap.
    if (window.width == 0 || window.height == 0) return SplitRect{0, 0, 0, 0};
    // Two opposite corners are enough, since a turn or flip keeps a rectangle a rectangle. For
    // Rot90 with w = 1920, h = 1080 and the window {10, 20, 30, 40}, the corners (10, 20) and (39,
    // 59) come from (20, 1069) and (59, 1040), so the source is {20, 1040, 40, 30}.
    const auto [ax, ay] = from(window.x, window.y);
    const auto [bx, by] = from(window.x + window.width - 1, window.y + window.height - 1);
    const uint32_t x0 = std::min(ax, bx), y0 = std::min(ay, by);
    return SplitRect{x0, y0, std::max(ax, bx) - x0 + 1, std::max(ay, by) - y0 + 1};
}

}  // namespace zolt::core::capture

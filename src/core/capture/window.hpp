#pragma once
// Captures of only the pixels a probe needs: the tile-pixel rectangle around
// its points (and their averaging boxes) on each monitor that holds one, and
// the samplers that read them exactly as they would read the whole canvas.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/capture/capture.hpp"

namespace zolt::core::capture {

// One probe coordinate: a logical desktop point, or a pixel of tile `tile`.
struct ProbePoint {
    bool logical = true;
    std::size_t tile = 0;  // physical points only
    int32_t x = 0;
    int32_t y = 0;
};

// A canvas of which only one rectangle per tile was captured. The tiles carry
// the whole monitor's geometry (width, height, scale, position, transform);
// their pixels hold only the window's width * height words. A tile without a
// window holds no pixels and answers no sample.
struct WindowCanvas {
    std::vector<MonitorTile> tiles;
    std::vector<std::optional<SplitRect>> windows;  // one per tile, in tile pixels

    // A whole canvas seen as windows that cover every tile; the pixels are moved, not copied.
    [[nodiscard]] static WindowCanvas whole(PhysicalCanvas canvas);

    // PhysicalCanvas::sample_in_tile_average and sample_vector, answered from the windows.
    [[nodiscard]] std::optional<uint32_t> sample_in_tile_average(std::size_t tile, int32_t x, int32_t y,
                                                                 int32_t radius) const noexcept;
    [[nodiscard]] std::optional<uint32_t> sample(const ProbePoint& point, int32_t radius) const noexcept;
};

// The pixel of tile `tile` a point reads, or none when it lies in no tile (logical)
// or names no tile (physical). The pixel may still lie outside the tile.
struct PointPixel {
    std::size_t tile = 0;
    int32_t x = 0;
    int32_t y = 0;
};
[[nodiscard]] std::optional<PointPixel> locate(const std::vector<MonitorTile>& tiles,
                                               const ProbePoint& point) noexcept;

// The sample_in_tile_average of a tile of tile_width x tile_height pixels of
// which `pixels` hold only `window` (row-major, window.width words a row).
// None also when the window does not hold the box the sample reads.
[[nodiscard]] std::optional<uint32_t> box_average(const uint32_t* pixels, const SplitRect& window,
                                                  uint32_t tile_width, uint32_t tile_height, int32_t x,
                                                  int32_t y, int32_t radius) noexcept;

// The window each tile needs so that every point's sample (with its box of
// `radius`, cut to the tile) can be read: the bounding rectangle of those boxes,
// or none for a tile no point reads. `tiles` need only their geometry.
[[nodiscard]] std::vector<std::optional<SplitRect>> plan_windows(const std::vector<MonitorTile>& tiles,
                                                                 const std::vector<ProbePoint>& points,
                                                                 int32_t radius);

// The cut of a whole-desktop PNG that split_whole_screen_png makes, for each group of
// points: the tiles' geometry, and of their pixels only the windows the group needs.
// The image is decoded once for all groups, and no further than the last row read.
[[nodiscard]] Result<std::vector<WindowCanvas>> split_whole_screen_png_windows(
    std::span<const uint8_t> png, const std::vector<OutputMeta>& outputs,
    const std::vector<std::vector<ProbePoint>>& groups, int32_t radius);

// The rectangle of a w x h buffer (in the output's own orientation) that turns
// into the window of the tile by transform t (tile size: the turned w x h).
[[nodiscard]] SplitRect source_rect(Transform t, uint32_t w, uint32_t h, const SplitRect& window) noexcept;

}  // namespace zolt::core::capture

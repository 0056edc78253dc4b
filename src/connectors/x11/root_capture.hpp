#pragma once
// One image of the whole X11 screen: the default screen's root window, read
// over a connection of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/capture/capture.hpp"

namespace zolt::connectors::x11 {

// Captures the root window of the default screen of the display in DISPLAY.
[[nodiscard]] Result<core::capture::RawCapture> capture_x11_root();

// The root window's size and the pixels of one rectangle of it.
struct RootRegion {
    uint32_t width = 0;  // the root window's
    uint32_t height = 0;
    std::optional<core::capture::SplitRect> rect;  // none: nothing was read
    core::capture::PixelWords pixels;              // rect->width * rect->height words 0x00RRGGBB
};
// Picks the rectangle to read once the root's size is known (none: read nothing).
using RegionPlanner = std::function<std::optional<core::capture::SplitRect>(uint32_t width, uint32_t height)>;

// Reads only the rectangle the planner picks, with GetImage of that region.
[[nodiscard]] Result<RootRegion> capture_x11_root_region(const RegionPlanner& plan);

// Turns ZPixmap data of 4 bytes per pixel into words 0x00RRGGBB; fails when the
// data is shorter than width * height * 4 bytes and ignores any surplus.
[[nodiscard]] Result<core::capture::RawCapture> zpixmap_to_capture(std::span<const uint8_t> data,
                                                                   uint32_t width, uint32_t height);

}  // namespace zolt::connectors::x11

#pragma once
// One image of the whole X11 screen: the default screen's root window, read
// over a connection of its own.

#include <cstdint>
#include <span>

#include "core/capture/capture.hpp"

namespace zolt::connectors::x11 {

// Captures the root window of the default screen of the display in DISPLAY.
[[nodiscard]] Result<core::capture::RawCapture> capture_x11_root();

// Turns ZPixmap data of 4 bytes per pixel into words 0x00RRGGBB; fails when the
// data is shorter than width * height * 4 bytes and ignores any surplus.
[[nodiscard]] Result<core::capture::RawCapture> zpixmap_to_capture(std::span<const uint8_t> data,
                                                                   uint32_t width, uint32_t height);

}  // namespace zolt::connectors::x11

#pragma once
// Basic drawing on frame buffers: rows of 0x00RRGGBB words, width x height of
// them with no gap between rows. Coordinates are signed and may lie partly or
// wholly outside the buffer; everything clips to [0, width) x [0, height).

#include <cstddef>
#include <cstdint>
#include <span>

namespace zolt::core::overlay::primitives {

// Mixes `over` into `under` with weight a out of 256 (0 keeps under, 256 gives
// over). Red and blue share one multiplication; the result's top byte is 0.
[[nodiscard]] constexpr uint32_t blend256(uint32_t under, uint32_t over, uint32_t a) noexcept {
    const uint32_t ia = 256 - a;
    const uint32_t rb = ((under & 0xFF00FFu) * ia + (over & 0xFF00FFu) * a) >> 8 & 0xFF00FFu;
    const uint32_t g = ((under & 0xFF00u) * ia + (over & 0xFF00u) * a) >> 8 & 0xFF00u;
    return rb | g;
}

// A one-pixel outline of w x h pixels with its top-left corner at (x, y).
// w = 0 draws no horizontal line, h = 0 no vertical line.
void draw_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x, int32_t y,
               std::size_t w, std::size_t h, uint32_t color);

// Sets the clipped w x h area at (x, y) to the color word. Negative sizes fill nothing.
void fill_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x, int32_t y,
               int64_t w, int64_t h, uint32_t color);

}  // namespace zolt::core::overlay::primitives

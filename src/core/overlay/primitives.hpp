#pragma once
// Basic drawing on frame buffers: rows of 0x00RRGGBB words, width x height of
// them with no gap between rows. Coordinates are signed and may lie partly or
// wholly outside the buffer; everything clips to [0, width) x [0, height).

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pixel.hpp"

namespace zolt::core::overlay::primitives {

using pixel::blend256;

// A one-pixel outline of w x h pixels with its top-left corner at (x, y).
// w = 0 draws no horizontal line, h = 0 no vertical line.
void draw_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x, int32_t y,
               std::size_t w, std::size_t h, uint32_t color);

// Sets the clipped w x h area at (x, y) to the color word. Negative sizes fill nothing.
void fill_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x, int32_t y,
               int64_t w, int64_t h, uint32_t color);

// Copies n words to memory that will not be read again soon (a cache of a
// whole panel): the stores bypass the processor's caches, so the copy neither
// reads the destination in first nor pushes out what the frame still uses.
void copy_past_cache(uint32_t* dst, const uint32_t* src, std::size_t n);

}  // namespace zolt::core::overlay::primitives

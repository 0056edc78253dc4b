#pragma once
// Small shapes of the overlay: the deck of stashed colors, the amber arrow and
// the satellite cursor. Same buffer conventions as primitives.hpp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/overlay/types.hpp"

namespace zolt::core::overlay::shapes {

// One 14 x 14 swatch per pick in a row starting at (x, y), centred in
// `available` pixels when the row is shorter, squeezed (overlapping) when it is
// longer. Returns the area the deck covers.
DamageRect draw_color_deck(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                           int32_t y, std::size_t available, std::span<const Pick> picks, uint32_t outline);

// Arrow directions of draw_aa_triangle.
enum class Direction : uint8_t { Up = 0, Down = 1, Left = 2, Right = 3 };

// A small anti-aliased amber arrow in the size x size square at (x, y).
void draw_aa_triangle(std::span<uint32_t> buffer, std::size_t width, std::size_t height, Direction direction,
                      float x, float y, float size);

// Marks (x, y) by inverting the point and four corner brackets 10 px away.
// Returns (x - 13, y - 13, 26, 26) whatever was clipped.
DamageRect draw_satellite_cursor(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                                 int32_t y);

}  // namespace zolt::core::overlay::shapes

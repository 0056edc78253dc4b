#pragma once
// Frosted glass: a blurred, tinted copy of the source image under a rectangle.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zolt::core::overlay::glass {

// Paints frosted glass over the rectangle (x, y, w, h) of `buffer`, made from
// `source` (an image of the buffer's width and height, not the buffer itself).
// The two scratch lists belong to the caller and keep their capacity between
// calls, so a steady frame allocates nothing. A negative radius fills the
// rectangle with the tint unchanged; `opacity` is the tint's weight (0 shows
// the plain blur, 1 the plain tint).
void draw_frosted_rect(std::span<uint32_t> buffer, std::size_t width, std::size_t height, int32_t x,
                       int32_t y, int32_t w, int32_t h, std::span<const uint32_t> source,
                       std::vector<uint32_t>& scratch_a, std::vector<uint32_t>& scratch_b, int32_t radius,
                       uint32_t tint, float opacity);

// How the glass reduces an area of W x H pixels for a radius: the
// downsampling shift (blocks of 2^shift pixels a side) and the blur radius in
// downsampled pixels.
struct GlassPlan {
    uint32_t shift = 0;
    int32_t blur = 1;
};
[[nodiscard]] GlassPlan plan_glass(int32_t radius, int64_t area_width, int64_t area_height) noexcept;

// The tint weight out of 256 for an opacity.
[[nodiscard]] uint32_t tint_weight(float opacity) noexcept;

}  // namespace zolt::core::overlay::glass

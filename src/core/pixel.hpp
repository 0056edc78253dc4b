#pragma once
// Arithmetic on the program's pixel words, 0x00RRGGBB, shared by everything
// that draws: the text renderer as well as the overlay's primitives.

#include <cstdint>

namespace zolt::core::pixel {

// Mixes `over` into `under` with weight a out of 256 (0 keeps under, 256 gives
// over). Red and blue share one multiplication; the result's top byte is 0.
[[nodiscard]] constexpr uint32_t blend256(uint32_t under, uint32_t over, uint32_t a) noexcept {
    const uint32_t ia = 256 - a;
    const uint32_t rb = ((under & 0xFF00FFu) * ia + (over & 0xFF00FFu) * a) >> 8 & 0xFF00FFu;
    const uint32_t g = ((under & 0xFF00u) * ia + (over & 0xFF00u) * a) >> 8 & 0xFF00u;
    return rb | g;
}

}  // namespace zolt::core::pixel

#pragma once
// Small value types that the picker and the drawing code exchange.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace zolt::core::overlay {

// A changed area of a frame buffer, in buffer pixels. It may reach outside the
// buffer; every user clips it.
struct DamageRect {
    int32_t x = 0;
    int32_t y = 0;
    std::size_t width = 0;
    std::size_t height = 0;

    friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

// One color picked in a session.
struct Pick {
    std::size_t tile = 0;  // index into the canvas tiles
    uint32_t color = 0;    // bytes in memory: red, green, blue, 255 (r | g << 8 | b << 16 | 0xFF << 24)
    int32_t x = 0;         // aim point in tile pixels
    int32_t y = 0;
    // The aim point on the desktop (logical units) when it was picked: the
    // tile may be captured anew, with another geometry, before the session ends.
    std::optional<std::pair<int32_t, int32_t>> position;

    // The color as a 0x00RRGGBB word.
    [[nodiscard]] constexpr uint32_t rgb() const noexcept {
        return (color & 0xFFu) << 16 | (color & 0xFF00u) | (color >> 16 & 0xFFu);
    }
};

}  // namespace zolt::core::overlay

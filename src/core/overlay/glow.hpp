#pragma once
// The radial shading of the firefly dots: for each squared distance from a
// dot's centre (in 256ths of its squared radius) the weights of the dot's
// color and of white.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolt::core::overlay::glow {

struct Step {
    uint16_t color_weight = 0;  // 0..255
    uint16_t white_weight = 0;  // 0..255
    friend bool operator==(const Step&, const Step&) = default;
};

using Table = std::array<Step, 256>;

// v^2 (3 - 2v) of v clamped to [0, 1].
[[nodiscard]] inline float smoothstep(float v) noexcept {
    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    return v * v * (3.0f - 2.0f * v);
}

// The process-wide profile, computed on first use (thread-safe, once) and
// read-only afterwards. Hot loops fetch table() once and index it.
struct Profile {
    [[nodiscard]] const Table& table() const;
    [[nodiscard]] const Step& operator[](std::size_t i) const { return table()[i]; }
};
inline constexpr Profile PROFILE{};

}  // namespace zolt::core::overlay::glow

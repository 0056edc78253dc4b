#pragma once
// The only ways this program turns floating-point values into integers.
// Every conversion saturates at the target's bounds and maps NaN to 0, so no
// input (a huge scale, a broken reply, a NaN from a spring) is undefined behaviour.

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

namespace zolt::num {

// Truncates toward zero, saturating; NaN gives 0.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To sat_cast(From v) noexcept {
    if (std::isnan(v)) return 0;
    constexpr auto lo = std::numeric_limits<To>::min();
    constexpr auto hi = std::numeric_limits<To>::max();
    if (v <= static_cast<From>(lo)) return lo;
    // hi may not be exactly representable (e.g. int64 max as double rounds up),
    // so compare against the first value that is out of range.
    if (v >= static_cast<From>(hi)) return hi;
    return static_cast<To>(v);
}

// Nearest integer, halves away from zero, saturating; NaN gives 0.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To round_sat(From v) noexcept {
    return sat_cast<To>(std::round(v));
}

// Towards minus infinity, saturating; NaN gives 0.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To floor_sat(From v) noexcept {
    return sat_cast<To>(std::floor(v));
}

// Towards plus infinity, saturating; NaN gives 0.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To ceil_sat(From v) noexcept {
    return sat_cast<To>(std::ceil(v));
}

// Integer to integer, saturating (e.g. int64 sums into int32 fields).
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To clamp_cast(From v) noexcept {
    if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
}

}  // namespace zolt::num

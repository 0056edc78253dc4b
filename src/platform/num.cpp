#include "platform/num.hpp"

#include <cstdint>

// Compile-time checks of the conversion rules the whole program relies on.
static_assert(zolt::num::sat_cast<int32_t>(1e12) == INT32_MAX);
static_assert(zolt::num::sat_cast<int32_t>(-1e12) == INT32_MIN);
static_assert(zolt::num::clamp_cast<int32_t>(int64_t{1} << 40) == INT32_MAX);
static_assert(zolt::num::clamp_cast<uint32_t>(-5) == 0u);

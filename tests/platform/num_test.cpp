/*
 * Pins how doubles become integers at the edges: NaN, infinities, values out of range, and
 * fractions, which are cut, rounded or floored depending on the function.
 */
#include "platform/num.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {
using zolt::num::round_sat;
using zolt::num::sat_cast;

TEST(Num, SatCastSaturatesAndMapsNanToZero) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(sat_cast<int32_t>(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(sat_cast<int32_t>(inf), INT32_MAX);
    EXPECT_EQ(sat_cast<int32_t>(-inf), INT32_MIN);
    EXPECT_EQ(sat_cast<int32_t>(3e9), INT32_MAX);
    EXPECT_EQ(sat_cast<int64_t>(1e300), INT64_MAX);
    EXPECT_EQ(sat_cast<uint8_t>(-1.0), 0);
    EXPECT_EQ(sat_cast<uint8_t>(300.0), 255);
    // The cast cuts toward zero, so -2.7 gives -2 and not -3.
    EXPECT_EQ(sat_cast<int32_t>(-2.7), -2);
}

TEST(Num, RoundHalvesAwayFromZero) {
    EXPECT_EQ(round_sat<int32_t>(0.5), 1);
    EXPECT_EQ(round_sat<int32_t>(-0.5), -1);
    EXPECT_EQ(round_sat<int32_t>(2.5), 3);
    EXPECT_EQ(round_sat<int32_t>(-2.4999), -2);
    // Cutting toward zero would give 0 here; the floor goes down to -1.
    EXPECT_EQ(zolt::num::floor_sat<int32_t>(-0.1), -1);
}
}  // namespace

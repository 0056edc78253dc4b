// The connector's pure rules: damage rectangles, configure sizes, pointer
// mapping, the heartbeat's bounds, the pool's first size and the logical size
// of an output that never described it.

#include "connectors/wayland/surfaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "connectors/wayland/pool.hpp"

namespace zolt::connectors::wayland {
namespace {

using R = DamageRect;

TEST(DamageRects, PerRectAtHalfScalesBoundingBoxOtherwise) {
    const std::vector<R> queued = {{10, 20, 30, 40}, {100, 5, 7, 9}};
    for (double s : {1.0, 1.5, 2.0, 3.0}) EXPECT_EQ(damage_rects(queued, true, 1920, 1080, s), queued) << s;
    for (double s : {1.25, 1.75, 1.3333})
        EXPECT_EQ(damage_rects(queued, true, 1920, 1080, s), (std::vector<R>{{10, 5, 97, 55}})) << s;
}

TEST(DamageRects, WholeBufferForFullPaintsAndWhenNothingIsLeft) {
    const std::vector<R> whole = {{0, 0, 800, 600}};
    EXPECT_EQ(damage_rects({{1, 1, 2, 2}}, false, 800, 600, 1.0), whole);
    EXPECT_EQ(damage_rects({}, true, 800, 600, 1.0), whole);
    // Wholly outside: dropped, and with nothing left the whole buffer goes.
    EXPECT_EQ(damage_rects({{900, 0, 10, 10}, {-50, -50, 50, 10}}, true, 800, 600, 1.0), whole);
}

TEST(DamageRects, ClipsToTheBufferWithoutWrapping) {
    const size_t huge = std::numeric_limits<size_t>::max();
    EXPECT_EQ(damage_rects({{-5, 590, 20, 30}, {790, -3, huge, huge}}, true, 800, 600, 2.0),
              (std::vector<R>{{0, 590, 15, 10}, {790, 0, 10, 600}}));
    EXPECT_EQ(damage_rects({{-5, 590, 20, 30}, {790, -3, 4, 4}}, true, 800, 600, 1.25),
              (std::vector<R>{{0, 0, 794, 600}}));
}

TEST(DamageRects, TraceNotation) {
    EXPECT_EQ(format_rects({}), "[]");
    EXPECT_EQ(format_rects({{1, -2, 3, 4}, {0, 0, 5, 6}}), "[(1, -2, 3, 4), (0, 0, 5, 6)]");
}

TEST(ConfiguredSize, ZeroMeansFullHd) {
    EXPECT_EQ(configured_size(0, 0), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    EXPECT_EQ(configured_size(853, 0), (std::pair<uint32_t, uint32_t>{853, 1080}));
    EXPECT_EQ(configured_size(-1, 480), (std::pair<uint32_t, uint32_t>{1920, 480}));
}

TEST(MapToTile, ScalesSurfacePointsToTilePixels) {
    auto [x, y] = map_to_tile(101, 77, 853, 480, 1280, 720);
    EXPECT_EQ(std::floor(x), 151);                  // 101 * 1280 / 853 = 151.56
    EXPECT_EQ(std::floor(y), 115);                  // 77 * 1.5 = 115.5
    auto [a, b] = map_to_tile(5, 7, 0, 0, 10, 10);  // an unconfigured surface counts as 1 x 1
    EXPECT_EQ(a, 50);
    EXPECT_EQ(b, 70);
}

TEST(HeartbeatPeriod, NeverZeroNeverEndless) {
    EXPECT_EQ(heartbeat_period_ms(0), 5u);
    EXPECT_EQ(heartbeat_period_ms(50), 50u);
    EXPECT_EQ(heartbeat_period_ms(std::numeric_limits<uint64_t>::max()), 1000u);
}

TEST(FallbackLogicalSize, DividesByTheScaleAndTurnsWithTheTransform) {
    EXPECT_EQ(fallback_logical_size(3840, 2160, 2, 0), (std::pair{1920, 1080}));
    EXPECT_EQ(fallback_logical_size(2560, 1440, 3, 0), (std::pair{853, 480}));
    EXPECT_EQ(fallback_logical_size(1280, 720, 0, 0), (std::pair{1280, 720}));
    // A panel turned a quarter: the desktop sees it upright.
    EXPECT_EQ(fallback_logical_size(1280, 720, 1, 1), (std::pair{720, 1280}));
    EXPECT_EQ(fallback_logical_size(3840, 2160, 2, 7), (std::pair{1080, 1920}));
    EXPECT_EQ(fallback_logical_size(3840, 2160, 2, 6), (std::pair{1920, 1080}));
}

core::capture::MonitorTile tile(uint32_t w, uint32_t h) {
    core::capture::MonitorTile t;
    t.width = w;
    t.height = h;
    return t;
}

TEST(InitialPoolSize, LargestTileInSixtyFourBits) {
    EXPECT_EQ(initial_pool_size({tile(2560, 1440), tile(1920, 1080)}), 14745600u);
    EXPECT_EQ(initial_pool_size({}), 33177600u);
    // 40000 x 40000 x 4 does not fit 32 bits: no wrap to a small pool.
    EXPECT_EQ(initial_pool_size({tile(40000, 40000)}), 6400000000u);
}

}  // namespace
}  // namespace zolt::connectors::wayland

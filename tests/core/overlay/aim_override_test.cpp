// The --average override of a one-shot pick replaces magnifier.aim_size. It is
// set once per process, so it has a test program of its own.

#include <gtest/gtest.h>

#include "core/overlay/overlay_fixture.hpp"

namespace {

TEST(OverlayCreate, AverageOverrideReplacesTheAimSize) {
    zolt::core::config::PICK_AVERAGE_OVERRIDE.set(4);
    struct Case {
        uint32_t aperture, aim, want;
    };
    // 4 is made odd; it is never wider than the aperture.
    const Case cases[] = {{15, 9, 5}, {3, 1, 3}, {14, 1, 5}};
    zolt::test::ManualClock clock;
    for (const auto& c : cases) {
        auto cfg = zolt::test::overlay_config();
        cfg.magnifier.aperture = c.aperture;
        cfg.magnifier.aim_size = c.aim;
        auto app = zolt::test::make_app(clock, cfg, zolt::test::two_tiles(64, 48), 1.0, false);
        EXPECT_EQ(app.config.magnifier.aim_size, c.want) << c.aperture;
    }
}

}  // namespace

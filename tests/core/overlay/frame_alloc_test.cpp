// No frame of the picker allocates: neither the tracking frames nor any frame
// of a pick animation, in every style and at the smallest and largest
// magnifier. A hook on the global allocation functions counts while frames
// are painted.

#include <gtest/gtest.h>

#include <vector>

#include "core/overlay/overlay.hpp"
#include "support/counting_allocator.hpp"
#include "overlay_fixture.hpp"


namespace zolt::test {
namespace {

using core::overlay::action::Pick;

// Counts the allocations made while `f` runs.
template <class F>
std::size_t allocations_in(F&& f) {
    const std::size_t before = bench::allocations.load();
    f();
    return bench::allocations.load() - before;
}

TEST(OverlayFrameAllocations, NoFrameAllocatesInAnyAnimationStyle) {
    constexpr uint32_t W = 1600, H = 1200;
    for (const char* style : {"converge", "fireflies", "none"}) {
        for (uint32_t size : {141u, 901u}) {
            SCOPED_TRACE(testing::Message() << style << " magnifier " << size);
            ManualClock clock;
            auto cfg = overlay_config();
            cfg.physics.blink_effect = style;
            cfg.magnifier.size = size;
            cfg.hud.show = true;
            core::capture::PhysicalCanvas canvas;
            canvas.tiles.push_back(make_tile(0, W, H, 1.0, 0, 0));
            auto app = make_app(clock, cfg, std::move(canvas));
            app.tile_size = {W, H};
            // Three buffers in turn, as the compositor hands them back.
            std::vector<std::vector<uint32_t>> buffers(3, std::vector<uint32_t>(size_t{W} * H));
            size_t next = 0;
            const auto frame = [&] {
                clock.advance_ms(16);
                (void)app.render(buffers[next], W, H);
                next = (next + 1) % buffers.size();
            };
            const auto aim = [&](double x) {
                app.cursor = app.pointer = std::pair{x, 600.0};
                app.last_activity = app.now();
                app.needs_redraw = true;
            };
            // Settled springs, a shown panel, every glyph of both aimed colors cached.
            for (int i = 0; i < 200; ++i) {
                aim(1100 + i % 2);
                frame();
            }
            EXPECT_EQ(allocations_in([&] {
                          for (int i = 0; i < 30; ++i) {
                              aim(1100 + i % 2);
                              frame();
                          }
                      }),
                      0u)
                << "tracking frames";
            app.handle_action(Pick{false});
            if (std::string_view(style) != "none") ASSERT_TRUE(app.blink);
            int frames = 0;
            EXPECT_EQ(allocations_in([&] {
                          for (; app.blink && frames < 200; ++frames) {
                              aim(1300);
                              frame();
                          }
                      }),
                      0u)
                << "pick animation frames";
            EXPECT_FALSE(app.blink);
        }
    }
}

}  // namespace
}  // namespace zolt::test

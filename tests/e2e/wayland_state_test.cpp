// The Wayland state against the rig's sway: which globals it binds and at which
// versions, and the output registry with xdg-output geometry.

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>

#include "connectors/wayland/state.hpp"
#include "support/rig.hpp"

namespace zolt::test {
namespace {

using connectors::wayland::ZoltWaylandState;

// Connects to the rig's sway as a plain Wayland client and checks what the state object recorded
// about it. A test calls connect() before it reads state_, and TearDown lets go of both the state
// and the connection. One test looks at the bound globals and their versions, the other at the
// output metadata under a changed scale.
class WaylandStateE2E : public RigTest {
  protected:
    void connect() {
        // libwayland takes an absolute path as it is, so this process's own XDG_RUNTIME_DIR plays
        // no part.
        const std::string path = rig().get("XDG_RUNTIME_DIR") + "/" + rig().get("WAYLAND_DISPLAY");
        display_ = wl_display_connect(path.c_str());
        ASSERT_NE(display_, nullptr);
        auto reg = connectors::wayland::init_registry(display_, nullptr);
        ASSERT_TRUE(reg) << reg.error().message;
        state_ = ZoltWaylandState::create(display_, std::move(*reg), nullptr);
        // Output details arrive as events after the bind, so it takes roundtrips to collect them.
        // The limit of 8 turns an output that is never described into a failed assertion, not a
        // hang.
        for (int i = 0; i < 8 && !state_->outputs_described(); ++i) wl_display_roundtrip(display_);
        ASSERT_TRUE(state_->outputs_described());
    }
    // The state's proxies belong to the connection, so they must go before it is closed. display_
    // is null if connecting failed.
    void TearDown() override {
        state_.reset();
        if (display_) wl_display_disconnect(display_);
    }
    // Gives the version the proxy was bound at, which may be lower than the one advertised.
    static uint32_t version(void* proxy) { return wl_proxy_get_version(static_cast<wl_proxy*>(proxy)); }

    wl_display* display_ = nullptr;
    std::unique_ptr<ZoltWaylandState> state_;
};

TEST_F(WaylandStateE2E, BindsWhatSwayOffersWithinKnownVersions) {
    connect();
    ASSERT_TRUE(state_->compositor);
    ASSERT_TRUE(state_->layer_shell);
    ASSERT_TRUE(state_->xdg_shell);
    ASSERT_TRUE(state_->xdg_activation);
    ASSERT_TRUE(state_->screencopy_manager);
    ASSERT_TRUE(state_->shm);
    ASSERT_TRUE(state_->viewporter);
    EXPECT_FALSE(state_->seat_state.cursor_shape_manager);     // sway 1.7 has none
    EXPECT_EQ(version(state_->screencopy_manager.get()), 2u);  // advertised 3
    EXPECT_EQ(version(state_->shm->shm.get()), 1u);
    EXPECT_LE(version(state_->compositor.get()), 4u);
    EXPECT_EQ(version(state_->layer_shell.get()), 4u);
    ASSERT_FALSE(state_->seat_state.seats.empty());
    EXPECT_EQ(state_->seat_state.seats[0].version, 7u);  // advertised 7
    for (const auto& o : state_->output_state.outputs) EXPECT_EQ(o->version, 4u);
    // The formats arrived, and the connection is alive after every bind.
    EXPECT_GE(wl_display_roundtrip(display_), 0);
    const auto& formats = state_->shm->formats;
    EXPECT_NE(std::find(formats.begin(), formats.end(), WL_SHM_FORMAT_XRGB8888), formats.end());
    // A protocol error is fatal and sticks to the display, so zero here covers all the binds
    // above.
    EXPECT_EQ(wl_display_get_error(display_), 0);
}

TEST_F(WaylandStateE2E, OutputMetaFollowsTheLayoutAndScale) {
    const std::string out2 = rig().output_name(2);
    // Scaled before connect(), so the first description the state receives already carries the
    // scale.
    auto scale = scoped_scale(rig(), out2, "2");
    ASSERT_TRUE(scale.ok()) << scale.result().describe();
    connect();
    const auto metas = state_->collect_output_meta();
    ASSERT_EQ(metas.size(), 2u);
    for (int n : {1, 2}) {
        const auto& m = metas[static_cast<std::size_t>(n - 1)];
        const Geometry g = rig().output_geometry(n);
        EXPECT_EQ(m.name, rig().output_name(n));
        EXPECT_EQ(m.x, g.x);
        EXPECT_EQ(m.y, g.y);
        // Sizes are expected in logical units: at scale 2, a rig width of 1920 must be reported as
        // 960.
        EXPECT_EQ(m.width, n == 2 ? g.width / 2 : g.width);
        EXPECT_EQ(m.height, n == 2 ? g.height / 2 : g.height);
        EXPECT_NE(m.output, nullptr);
        EXPECT_EQ(m.transform, core::capture::Transform::Normal);
    }
}

}  // namespace
}  // namespace zolt::test

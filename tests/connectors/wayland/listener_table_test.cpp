// Every listener table against its interface's event list, as libwayland
// sees them: an event of a version the object is bound at whose slot is empty
// aborts the process the first time the compositor sends it. Headers of newer
// libwayland releases add events (and raise the versions bound), so a table
// that falls behind them fails here, not on a user's desktop.

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "connectors/wayland/delegates.hpp"
#include "connectors/wayland/state.hpp"
#include "core/capture/wlr.hpp"

namespace zolt::connectors::wayland {
namespace {

using platform::wayland::ListenerTable;
using Slot = void (*)();

// The version an event appeared in: the leading digits of its signature, 1 without.
uint32_t since(const wl_message& m) {
    uint32_t v = 0;
    for (const char* c = m.signature; std::isdigit(static_cast<unsigned char>(*c)); ++c)
        v = v * 10 + static_cast<uint32_t>(*c - '0');
    return v == 0 ? 1 : v;
}

// "interface.event (since N)" for every event up to the version bound (and
// known to the headers) without a handler; a size that does not match the
// event list is reported too.
std::vector<std::string> missing_handlers(const ListenerTable& t) {
    std::vector<std::string> out;
    const auto slots = t.size / sizeof(Slot);
    if (slots != static_cast<size_t>(t.interface->event_count) || t.size % sizeof(Slot) != 0)
        out.push_back(std::string(t.name) + ": " + std::to_string(slots) + " slots for " +
                      std::to_string(t.interface->event_count) + " events");
    const uint32_t cap = std::min(t.bound_max, static_cast<uint32_t>(t.interface->version));
    const auto* bytes = static_cast<const unsigned char*>(t.listener);
    for (size_t i = 0; i < std::min<size_t>(slots, t.interface->event_count); ++i) {
        const wl_message& event = t.interface->events[i];
        if (since(event) > cap) continue;
        Slot slot;
        std::memcpy(&slot, bytes + i * sizeof(Slot), sizeof(Slot));
        if (!slot)
            out.push_back(std::string(t.name) + "." + event.name + " (since " + std::to_string(since(event)) +
                          ")");
    }
    return out;
}

std::vector<ListenerTable> all_tables() {
    std::vector<ListenerTable> all = delegate_listener_tables();
    for (auto&& more : {state_listener_tables(), pool_listener_tables()})
        all.insert(all.end(), more.begin(), more.end());
    all.push_back(core::capture::wlr::screencopy_frame_listener_table(max_version::screencopy_manager));
    return all;
}

TEST(ListenerTables, EveryEventOfEveryBoundVersionHasAHandler) {
    const auto tables = all_tables();
    // Each interface the connector listens to is here once.
    std::vector<std::string> names;
    for (const auto& t : tables) {
        ASSERT_NE(t.interface, nullptr) << t.name;
        EXPECT_STREQ(t.name, t.interface->name);
        names.emplace_back(t.name);
    }
    for (const char* expected :
         {"wl_registry", "wl_output", "zxdg_output_v1", "wl_shm", "wl_buffer", "wl_surface", "wl_callback",
          "wl_seat", "wl_pointer", "wl_keyboard", "zwlr_layer_surface_v1", "xdg_surface", "xdg_toplevel",
          "xdg_wm_base", "zwlr_screencopy_frame_v1"})
        EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
    for (const auto& t : tables) EXPECT_EQ(missing_handlers(t), std::vector<std::string>{}) << t.name;
}

// The walk itself finds a table that falls behind: a pointer listener written
// for version 1 objects, bound at the versions a seat is bound at.
TEST(ListenerTables, ATableThatFallsBehindIsReported) {
    static const wl_pointer_listener old = {
        .enter = [](void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {},
        .leave = [](void*, wl_pointer*, uint32_t, wl_surface*) {},
        .motion = [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
        .button = [](void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {},
        .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
    };
    EXPECT_TRUE(
        missing_handlers(platform::wayland::listener_table("wl_pointer", &wl_pointer_interface, old, 1))
            .empty());
    const auto missing = missing_handlers(platform::wayland::listener_table(
        "wl_pointer", &wl_pointer_interface, old, max_version::seat_at_start));
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing.front(), "wl_pointer.frame (since 5)");
}

}  // namespace
}  // namespace zolt::connectors::wayland

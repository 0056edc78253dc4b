#pragma once
// A client connection to the rig's sway with the state built the way the probe
// modes build it, for end-to-end tests that call the capture directly.

#include <wayland-client.h>

#include <memory>
#include <string>

#include "connectors/wayland/state.hpp"
#include "support/rig.hpp"

namespace zolt::test {

struct Client {
    wl_display* display = nullptr;
    std::unique_ptr<connectors::wayland::ZoltWaylandState> state;

    explicit Client(const Rig& rig) {
        const std::string path = rig.get("XDG_RUNTIME_DIR") + "/" + rig.get("WAYLAND_DISPLAY");
        display = wl_display_connect(path.c_str());
        if (!display) return;
        auto reg = connectors::wayland::init_registry(display, nullptr);
        if (!reg) return;
        state = connectors::wayland::ZoltWaylandState::create(display, std::move(*reg), nullptr);
        for (int i = 0; i < 8 && !state->outputs_described(); ++i) wl_display_roundtrip(display);
    }
    ~Client() {
        state.reset();
        if (display) wl_display_disconnect(display);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    [[nodiscard]] bool ok() const { return state && state->outputs_described(); }
};

}  // namespace zolt::test

#pragma once
// The Wayland connector's entry and its daemon loop: one thread sleeps on the
// Wayland connection, the user-event channel, the signal descriptor (SIGUSR1,
// SIGUSR2) and the heartbeat; the overlay opens and closes inside it.

#include <chrono>
#include <memory>
#include <optional>

#include "cli.hpp"
#include "connectors/wayland/connection.hpp"
#include "connectors/wayland/state.hpp"
#include "daemon/color_service.hpp"
#include "daemon/dbus_tray.hpp"
#include "daemon/scout.hpp"
#include "platform/error.hpp"

namespace zolt {

// How long a daemon keeps the last overlay's pool, memory and all, for a
// pick soon after; then it goes back to the system.
inline constexpr std::chrono::milliseconds POOL_KEEP_ALIVE{3000};

// The daemon services the loop holds.
struct DaemonApp {
    daemon::ColorService color_service;
    std::optional<daemon::dbus_tray::DBusTray> tray;
    std::optional<daemon::Scout> scout;

    // Opens the overlay (capture, picker, one surface per output), or acts as
    // a left click when it is already open. Failures are logged; the error
    // tells a one-shot pick that nothing was opened. `captured` is a capture
    // already made for this launch; when it failed the capture is tried again.
    Result<void> launch_overlay(connectors::wayland::ZoltWaylandState& wayland,
                                std::optional<Result<core::capture::PhysicalCanvas>> captured = std::nullopt);
};

// What every source callback of the loop works on.
struct AppState {
    DaemonApp daemon;
    std::unique_ptr<connectors::wayland::ZoltWaylandState> wayland;
    wl_event_queue* queue_handle = nullptr;
    std::optional<cli::PickRequest> pick_request;
    std::optional<std::chrono::steady_clock::time_point> about_requested_at;
    bool quit = false;
};

// One heartbeat tick (hot key, homepage, About request, idle pulse, teardown).
// Returns the delay until the next one.
std::chrono::milliseconds heartbeat_tick(AppState& app);

// Takes over the connection start-up opened. Returns after a quit; a one-shot
// pick ends the process instead.
Result<void> run_wayland_daemon(connectors::wayland::Connection connection,
                                std::optional<cli::PickRequest> request);

}  // namespace zolt

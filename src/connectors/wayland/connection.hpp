#pragma once
// The one owner of a Wayland client connection of the connector: the display,
// the event queue every connector object lives on, and the registry's first
// look at the globals. Start-up opens it once; the daemon loop and the probe
// modes take it over. (The clipboard's serving thread keeps a connection of
// its own.)

#include <memory>
#include <optional>

#include "connectors/wayland/state.hpp"
#include "platform/error.hpp"
#include "platform/wayland/queue.hpp"

namespace zolt::connectors::wayland {

class Connection {
  public:
    // Connects to the compositor named by WAYLAND_DISPLAY, makes the queue
    // and reads the global list in one roundtrip, bounded by ROUNDTRIP_BOUND.
    // The error's message names the compositor's socket and says what went
    // wrong: the system's reason for a failed connect, or that the compositor
    // did not answer (code ETIMEDOUT), hung up (EPIPE or ECONNRESET) or
    // failed otherwise while sending its globals.
    [[nodiscard]] static Result<Connection> open();

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;

    [[nodiscard]] wl_display* display() const noexcept { return display_.get(); }
    [[nodiscard]] wl_event_queue* queue() const noexcept { return queue_.get(); }

    // Binds the state on this queue from the global list open() read; once.
    // The state must not outlive the connection.
    [[nodiscard]] Result<std::unique_ptr<ZoltWaylandState>> bind_state();

    // One roundtrip of the queue, bounded by ROUNDTRIP_BOUND.
    [[nodiscard]] Result<void> roundtrip() const;

    // Up to `max_roundtrips` roundtrips until every output has described itself
    // (a compositor that never does costs exactly that many, then we go on).
    // Returns the number of roundtrips made, or the failed roundtrip's error.
    [[nodiscard]] Result<int> wait_for_outputs(const ZoltWaylandState& state, int max_roundtrips = 8) const;

  private:
    Connection(platform::wayland::Display display, platform::wayland::EventQueue queue,
               RegistryState registry)
        : display_(std::move(display)), queue_(std::move(queue)), registry_(std::move(registry)) {}
    // Declared first so that it is destroyed last.
    platform::wayland::Display display_;
    platform::wayland::EventQueue queue_;
    // From open() until bind_state() takes it.
    std::optional<RegistryState> registry_;
};

}  // namespace zolt::connectors::wayland

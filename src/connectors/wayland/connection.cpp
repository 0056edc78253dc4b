#include "connectors/wayland/connection.hpp"

#include <fmt/format.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

namespace zolt::connectors::wayland {

namespace pw = platform::wayland;

Result<Connection> Connection::open() {
    errno = 0;
    pw::Display display(wl_display_connect(nullptr));
    if (!display) return fail_errno(errno ? errno : ENOENT);
    pw::EventQueue queue = pw::make_event_queue(display.get());
    if (!queue) return fail("cannot create a Wayland event queue");
    // The compositor's first answer: one that accepts connections but has
    // frozen is found here, in time for another road.
    auto registry = init_registry(display.get(), queue.get());
    if (!registry) return std::unexpected(std::move(registry.error()));
    return Connection(std::move(display), std::move(queue), std::move(*registry));
}

Result<std::unique_ptr<ZoltWaylandState>> Connection::bind_state() {
    if (!registry_) return fail("the Wayland registry was already taken");
    RegistryState registry = std::move(*registry_);
    registry_.reset();
    return ZoltWaylandState::create(display(), std::move(registry), queue());
}

Result<void> Connection::roundtrip() const {
    auto answered =
        pw::roundtrip_until(display(), queue(), std::chrono::steady_clock::now() + ROUNDTRIP_BOUND);
    if (answered) return {};
    if (answered.error().code == ETIMEDOUT) {
        Error e(
            fmt::format("the compositor did not answer a round trip within {} ms", ROUNDTRIP_BOUND.count()));
        e.code = ETIMEDOUT;
        return std::unexpected(std::move(e));
    }
    return fail("Wayland roundtrip failed: {}", answered.error().message);
}

Result<int> Connection::wait_for_outputs(const ZoltWaylandState& state, int max_roundtrips) const {
    int made = 0;
    while (made < max_roundtrips) {
        if (auto r = roundtrip(); !r) return std::unexpected(std::move(r.error()));
        ++made;
        if (state.outputs_described()) break;
    }
    return made;
}

}  // namespace zolt::connectors::wayland

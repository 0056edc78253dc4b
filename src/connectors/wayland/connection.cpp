#include "connectors/wayland/connection.hpp"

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
    return Connection(std::move(display), std::move(queue));
}

Result<std::unique_ptr<ZoltWaylandState>> Connection::bind_state() const {
    auto registry = init_registry(display(), queue());
    if (!registry) return std::unexpected(std::move(registry.error()));
    return ZoltWaylandState::create(display(), std::move(*registry), queue());
}

Result<void> Connection::roundtrip() const {
    if (wl_display_roundtrip_queue(display(), queue()) < 0)
        return fail("Wayland roundtrip failed: {}", pw::connection_error(display()));
    return {};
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

/*
 * Opens the connector's connection and turns failures into errors that can name the compositor's
 * socket. Connection::open() connects, makes the queue and reads the globals into a registry held
 * in the object; bind_state() moves that registry into a new state, so it can be taken only once.
 * After that, roundtrip() is the bounded wait for an answer, and wait_for_outputs() repeats it
 * while the state's outputs are still undescribed.
 */
#include "connectors/wayland/connection.hpp"

#include <fmt/format.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zolt::connectors::wayland {

namespace pw = platform::wayland;

namespace {

// The compositor's socket as libwayland-client looks it up, for messages.
std::string compositor_socket() {
    if (const char* fd = std::getenv("WAYLAND_SOCKET"))
        return fmt::format("descriptor {} (WAYLAND_SOCKET)", fd);
    const char* name = std::getenv("WAYLAND_DISPLAY");
    const std::string display = name ? name : "wayland-0";
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR=/run/user/1000 and no WAYLAND_DISPLAY this falls through to
    // /run/user/1000/wayland-0; an absolute name is a whole path already.
    if (display.starts_with('/') || !dir) return display;
    return fmt::format("{}/{}", dir, display);
}

// Why the first read of the globals failed, naming the compositor: it did
// not answer, it hung up, or it broke the protocol.
Error registry_error(wl_display* display, Error failed) {
    const std::string peer = compositor_socket();
    Error e;
    // A failure without a code takes the display's own error, so the display must still be open
    // here.
    e.code = failed.code ? failed.code : wl_display_get_error(display);
    if (e.code == ETIMEDOUT)
        e.message = fmt::format("the Wayland compositor at {} did not send its globals within {} ms", peer,
                                ROUNDTRIP_BOUND.count());
    else if (e.code == EPIPE || e.code == ECONNRESET)
        e.message = fmt::format(
            "the Wayland compositor at {} closed the connection before it sent its globals", peer);
    else
        e.message = fmt::format("the Wayland compositor at {} failed: {}", peer, failed.message);
    return e;
}

}  // namespace

Result<Connection> Connection::open() {
    // connect may fail without setting errno; clearing it keeps a stale value out of the message,
    // and ENOENT stands in for 0.
    errno = 0;
    pw::Display display(wl_display_connect(nullptr));
    if (!display) {
        const int err = errno ? errno : ENOENT;
        return std::unexpected(
            errno_error(err, "cannot connect to the Wayland compositor at {}", compositor_socket()));
    }
    pw::EventQueue queue = pw::make_event_queue(display.get());
    if (!queue) return fail("cannot create a Wayland event queue");
    // The compositor's first answer: one that accepts connections but has
    // frozen, or hangs up, is found here, in time for another road.
    auto registry = init_registry(display.get(), queue.get());
    if (!registry) return std::unexpected(registry_error(display.get(), std::move(registry.error())));
    return Connection(std::move(display), std::move(queue), std::move(*registry));
}

Result<std::unique_ptr<ZoltWaylandState>> Connection::bind_state() {
    if (!registry_) return fail("the Wayland registry was already taken");
    RegistryState registry = std::move(*registry_);
    // Moving out leaves the optional engaged; only the reset makes a second call fail.
    registry_.reset();
    return ZoltWaylandState::create(display(), std::move(registry), queue());
}

Result<void> Connection::roundtrip() const {
    auto answered =
        pw::roundtrip_until(display(), queue(), std::chrono::steady_clock::now() + ROUNDTRIP_BOUND);
    if (answered) return {};
    if (answered.error().code == ETIMEDOUT) {
        Error e(fmt::format("the Wayland compositor at {} did not answer a round trip within {} ms",
                            compositor_socket(), ROUNDTRIP_BOUND.count()));
        e.code = ETIMEDOUT;
        return std::unexpected(std::move(e));
    }
    return fail("Wayland roundtrip failed: {}", answered.error().message);
}

Result<int> Connection::wait_for_outputs(const ZoltWaylandState& state, int max_roundtrips) const {
    int made = 0;
    // Reaching the limit is not an error, and a limit of 0 or less returns 0 without a roundtrip.
    while (made < max_roundtrips) {
        if (auto r = roundtrip(); !r) return std::unexpected(std::move(r.error()));
        ++made;
        if (state.outputs_described()) break;
    }
    return made;
}

}  // namespace zolt::connectors::wayland

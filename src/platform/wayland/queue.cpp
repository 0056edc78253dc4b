/*
 * Connects to the compositor and runs private event queues with time limits, so that several
 * threads can share one connection. Waiting goes through dispatch_round, which follows
 * libwayland's prepare, flush, poll, then read or cancel sequence and afterwards runs the handlers
 * of one queue. A round that ends without events still succeeds, so callers test their own
 * condition and go round again. Failures become an Error built from what the display has recorded,
 * or from errno when it has recorded nothing.
 */
#include "platform/wayland/queue.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>

namespace zolt::platform::wayland {

void DisplayDeleter::operator()(wl_display* d) const noexcept { wl_display_disconnect(d); }

Result<Display> connect_display() {
    // Cleared so that an old value is not reported as the cause; a failure that sets no errno is
    // reported as ENOENT.
    errno = 0;
    Display d(wl_display_connect(nullptr));
    if (!d) return fail_errno(errno ? errno : ENOENT, "cannot connect to the Wayland display");
    return d;
}

void EventQueueDeleter::operator()(wl_event_queue* q) const noexcept { wl_event_queue_destroy(q); }

EventQueue make_event_queue(wl_display* display) { return EventQueue(wl_display_create_queue(display)); }

// A wrapper is not a full proxy: libwayland requires this call for it instead of wl_proxy_destroy.
void WrapperDeleter::operator()(void* p) const noexcept {
    if (p) wl_proxy_wrapper_destroy(p);
}

// Objects created through the wrapper start out on `queue`, so none of their events can land on
// the original proxy's queue first, as could happen if the queue were set after creation. Null
// when libwayland cannot make the wrapper.
void* make_wrapper_raw(void* proxy, wl_event_queue* queue) noexcept {
    void* w = wl_proxy_create_wrapper(proxy);
    if (w) wl_proxy_set_queue(static_cast<wl_proxy*>(w), queue);
    return w;
}

std::string connection_error(wl_display* display) {
    const int err = wl_display_get_error(display);
    if (err == 0) return {};
    // EPROTO means the compositor rejected a request; only then are there an error code, interface
    // and object id to report. The interface may be unknown, hence the null check.
    if (err == EPROTO) {
        const wl_interface* iface = nullptr;
        uint32_t id = 0;
        const uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
        return fmt::format("Wayland protocol error {} on {}@{}", code, iface ? iface->name : "unknown", id);
    }
    return fmt::format("Wayland connection error: {}", std::strerror(err));
}

namespace {

// One round of the thread-safe read: dispatches what is queued for `queue`,
// else waits up to `timeout_ms` (-1: no limit) for the connection or `wake_fd`.
Result<void> dispatch_round(wl_display* display, wl_event_queue* queue, int timeout_ms, int wake_fd) {
    auto broken = [&]() -> Result<void> {
        // Saved first, since the calls below may change errno before it is needed as the fallback.
        const int err = errno;
        Error e(connection_error(display));
        e.code = wl_display_get_error(display);
        if (e.message.empty()) {
            e.message = fmt::format("Wayland connection error: {}", std::strerror(err));
            e.code = err;
        }
        return std::unexpected(std::move(e));
    };
    // Anything already queued for us counts as arrived.
    if (wl_display_prepare_read_queue(display, queue) != 0) {
        // A failed prepare registers no read, so this path has nothing to cancel.
        if (wl_display_dispatch_queue_pending(display, queue) < 0) return broken();
        return {};
    }
    // A compositor that hung up before our requests went out is found by the
    // read below, which records it on the display as any other hang-up.
    if (wl_display_flush(display) < 0 && errno != EAGAIN && errno != EPIPE) {
        wl_display_cancel_read(display);
        return broken();
    }
    pollfd pfd[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    int rc;
    do {
        rc = ::poll(pfd, count, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    // When only `wake_fd` is ready or the time is up, the read is cancelled and the round still
    // succeeds. `wake_fd` is not drained here.
    if (rc > 0 && (pfd[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (wl_display_read_events(display) < 0) return broken();
    } else {
        wl_display_cancel_read(display);
        if (rc < 0) return broken();
    }
    // Also runs after a cancelled read, because another thread may have read events into this
    // queue in the meantime.
    if (wl_display_dispatch_queue_pending(display, queue) < 0) return broken();
    return {};
}

}  // namespace

Result<void> dispatch_queue_until(wl_display* display, wl_event_queue* queue,
                                  std::chrono::steady_clock::time_point deadline, int wake_fd) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so one is added to keep poll from returning just before the deadline:
    // 5.7 ms left becomes 5 and polls for 6. Less than 1 ms, or a deadline already past, polls
    // without blocking, and the cap keeps the value within int.
    const int timeout =
        left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    return dispatch_round(display, queue, timeout, wake_fd);
}

namespace {

void sync_handle_done(void* data, wl_callback*, uint32_t) noexcept { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener SYNC_LISTENER{.done = &sync_handle_done};

}  // namespace

// The compositor handles requests in order, so its answer to the sync shows that everything sent
// earlier has been processed. The sync goes through a wrapper so that its callback is dispatched
// on `queue`.
Result<void> roundtrip_until(wl_display* display, wl_event_queue* queue,
                             std::chrono::steady_clock::time_point deadline) {
    auto wrapped = make_wrapper(display, queue);
    if (!wrapped) return fail("cannot wrap the Wayland display");
    bool done = false;
    wl_callback* callback = wl_display_sync(wrapped.get());
    if (!callback) return fail("cannot send a Wayland sync request");
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    auto answered = dispatch_queue_until_done(display, queue, deadline, [&done] { return done; });
    // The listener's flag dies with this frame: an answer after the time-out goes nowhere.
    wl_callback_destroy(callback);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (!*answered) {
        Error e("the compositor did not answer in time");
        e.code = ETIMEDOUT;
        return std::unexpected(std::move(e));
    }
    return {};
}

Result<void> dispatch_queue_or_wake(wl_display* display, wl_event_queue* queue, int wake_fd) {
    return dispatch_round(display, queue, -1, wake_fd);
}

}  // namespace zolt::platform::wayland

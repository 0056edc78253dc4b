#pragma once
// A private event queue and the bounded wait on it: events for this queue
// are dispatched, events for other queues are read and left for their owners.

#include <chrono>
#include <memory>

#include "platform/error.hpp"

struct wl_display;
struct wl_event_queue;

namespace zolt::platform::wayland {

// A client connection of its own; disconnected when it goes out of scope.
struct DisplayDeleter {
    void operator()(wl_display* d) const noexcept;
};
using Display = std::unique_ptr<wl_display, DisplayDeleter>;

// Connects to the compositor named by WAYLAND_DISPLAY. Fails with the system's reason.
[[nodiscard]] Result<Display> connect_display();

struct EventQueueDeleter {
    void operator()(wl_event_queue* q) const noexcept;
};
using EventQueue = std::unique_ptr<wl_event_queue, EventQueueDeleter>;

[[nodiscard]] EventQueue make_event_queue(wl_display* display);

// A proxy wrapper that sends requests from another thread's view: objects it
// creates are put on `queue`. Destroyed with wl_proxy_wrapper_destroy.
struct WrapperDeleter {
    void operator()(void* p) const noexcept;
};
template <class T>
using Wrapper = std::unique_ptr<T, WrapperDeleter>;

void* make_wrapper_raw(void* proxy, wl_event_queue* queue) noexcept;
template <class T>
[[nodiscard]] Wrapper<T> make_wrapper(T* proxy, wl_event_queue* queue) noexcept {
    return Wrapper<T>(static_cast<T*>(make_wrapper_raw(proxy, queue)));
}

// Waits for events on `queue` until some arrive, `deadline` passes or
// `wake_fd` (when given) becomes readable (it is not read), and dispatches
// those that did. Returns the connection's error when it fails.
[[nodiscard]] Result<void> dispatch_queue_until(wl_display* display, wl_event_queue* queue,
                                                std::chrono::steady_clock::time_point deadline,
                                                int wake_fd = -1);

// Dispatches events for `queue` until `done()` holds: true then, false once
// `deadline` has passed without. The deadline counts only after what had
// arrived by then was dispatched, what is queued for `queue` and what waits
// unread on the connection: a process held up past the deadline (a loaded or
// swapping machine, a stop and continue) takes the answers that came
// meanwhile instead of giving them up. A wait also ends once `wake_fd` (when
// given) is readable; `done()` then says whether to stop.
template <class Done>
[[nodiscard]] Result<bool> dispatch_queue_until_done(wl_display* display, wl_event_queue* queue,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     Done&& done, int wake_fd = -1) {
    // Past the deadline two rounds without a wait: the first dispatches what is
    // queued, the second reads and dispatches what is still on the connection.
    for (int late_rounds = 0;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline && ++late_rounds > 2) return false;
        if (auto r = dispatch_queue_until(display, queue, deadline, wake_fd); !r)
            return std::unexpected(r.error());
    }
}

// One round trip of `queue` (a sync request and its answer), dispatching what
// arrives meanwhile, given up once `deadline` passes: a compositor that
// accepted the connection and then froze must not hold us for ever. The
// time-out's error has the code ETIMEDOUT.
[[nodiscard]] Result<void> roundtrip_until(wl_display* display, wl_event_queue* queue,
                                           std::chrono::steady_clock::time_point deadline);

// Like dispatch_queue_until without a deadline: returns once events for
// `queue` were dispatched or `wake_fd` has become readable (it is not read).
[[nodiscard]] Result<void> dispatch_queue_or_wake(wl_display* display, wl_event_queue* queue, int wake_fd);

// The connection's error as text ("" while the connection is healthy).
[[nodiscard]] std::string connection_error(wl_display* display);

}  // namespace zolt::platform::wayland

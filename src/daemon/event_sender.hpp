#pragma once
// How any thread hands a `UserEvent` to the daemon loop.
//
// `EventChannel` is the loop's side: a first-in-first-out queue with an
// eventfd that becomes readable while events wait, so the loop can sleep on
// it beside its other descriptors. `EventSender` is the senders' side: a
// cheap, copyable handle that never blocks and never reports failure; once
// the loop has closed its channel, sends are dropped silently.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/daemon.hpp"
#include "platform/fd.hpp"

namespace zolt::daemon::event_sender {

class EventChannel {
  public:
    // Fails only when the kernel refuses an eventfd; the caller cannot run a loop then.
    static std::shared_ptr<EventChannel> create();

    // Readable while at least one event waits (level: stays readable until drained).
    [[nodiscard]] int fd() const noexcept;

    // Queues one event and wakes the loop; false (event dropped) once closed.
    bool push(UserEvent event);

    // Takes every waiting event, in the order sent, and clears the wake-up.
    std::vector<UserEvent> drain();

    // The loop has ended: later pushes are dropped, waiting events are released.
    void close();

  private:
    explicit EventChannel(platform::UniqueFd fd);
    std::mutex mutex_;
    std::deque<UserEvent> queue_;
    bool closed_ = false;
    platform::UniqueFd fd_;
};

class EventSender {
  public:
    using Deliver = std::function<void(UserEvent)>;

    // Over the Wayland loop's channel.
    static EventSender from_channel(std::shared_ptr<EventChannel> channel);
    // Over the X11 loop's event-loop proxy: any callable that queues the event
    // and wakes that loop (and drops it once the loop has ended).
    static EventSender from_proxy(Deliver proxy);

    // Delivers one event; never blocks, never fails.
    void send(UserEvent event) const;

  private:
    explicit EventSender(std::shared_ptr<const Deliver> deliver) : deliver_(std::move(deliver)) {}
    std::shared_ptr<const Deliver> deliver_;
};

}  // namespace zolt::daemon::event_sender

namespace zolt::daemon {
using event_sender::EventChannel;
using event_sender::EventSender;
}  // namespace zolt::daemon

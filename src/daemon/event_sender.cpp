/*
 * Carries events from any thread to the daemon loop through a mutex-guarded queue and an eventfd
 * that wakes the loop, with EventSender hiding whether a channel or another callable takes them.
 */
#include "daemon/event_sender.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/terminal.hpp"

namespace zolt::daemon::event_sender {

std::shared_ptr<EventChannel> EventChannel::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        core::terminal::log_error("Cannot create the event queue's wake-up descriptor");
        std::abort();
    }
    return std::shared_ptr<EventChannel>(new EventChannel(platform::UniqueFd(fd)));
}

EventChannel::EventChannel(platform::UniqueFd fd) : fd_(std::move(fd)) {}

int EventChannel::fd() const noexcept { return fd_.get(); }

bool EventChannel::push(UserEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(event));
    }
    uint64_t one = 1;
    // A full counter still leaves the descriptor readable; nothing to do on failure.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
    return true;
}

std::vector<UserEvent> EventChannel::drain() {
    uint64_t count = 0;
    // The counter is cleared before the queue is taken. In the reverse order, an event pushed
    // between the two steps would have its wake-up erased and sit unseen until the next push. This
    // way the worst case is one extra wake-up with an empty result.
    [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    std::vector<UserEvent> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

void EventChannel::close() {
    // Declared before the lock, so it is destroyed after the mutex is released and the events'
    // destructors do not run while it is held.
    std::deque<UserEvent> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
}

EventSender EventSender::from_channel(std::shared_ptr<EventChannel> channel) {
    return EventSender(std::make_shared<const Deliver>(
        [channel = std::move(channel)](UserEvent event) { channel->push(std::move(event)); }));
}

EventSender EventSender::from_proxy(Deliver proxy) {
    return EventSender(std::make_shared<const Deliver>(std::move(proxy)));
}

void EventSender::send(UserEvent event) const {
    if (deliver_ && *deliver_) (*deliver_)(std::move(event));
}

}  // namespace zolt::daemon::event_sender

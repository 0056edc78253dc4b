// The road from any thread to the daemon loop: bursts from several threads,
// the wake-up descriptor, and sends after the loop has gone.

#include "daemon/event_sender.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zolt::daemon {
namespace {

// Checks the queue that carries events from any thread to one reader: senders made from a channel
// put events in, the channel's descriptor becomes readable, and drain() takes them out. The helper
// polls with a zero timeout, so it reports the present state without waiting, and events must have
// been sent before it is asked.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(EventSenderQueue, ABurstFromSeveralThreadsArrivesWholeAndInOrderPerSender) {
    auto channel = EventChannel::create();
    const auto sender = EventSender::from_channel(channel);
    constexpr int THREADS = 4, EACH = 500;
    {
        // The threads are joined at the end of this block, so all 4 * 500 = 2000 sends are done
        // before the descriptor is checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([copy = sender, t] {
                for (int i = 0; i < EACH; ++i)
                    copy.send({UserEvent::CopyColor{std::to_string(t) + ":" + std::to_string(i)}});
            });
    }
    ASSERT_TRUE(readable(channel->fd()));
    std::vector<UserEvent> events;
    while (readable(channel->fd())) {
        auto batch = channel->drain();
        for (auto& e : batch) events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), size_t{THREADS * EACH});
    std::map<int, int> next;
    for (const auto& e : events) {
        const std::string& text = e.get<UserEvent::CopyColor>()->color;
        const int t = std::stoi(text.substr(0, text.find(':')));
        // Threads may interleave freely, but each one's numbers must run from 0 without gaps:
        // after "2:0" the next text from thread 2 has to be "2:1".
        EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << text;
    }
    EXPECT_FALSE(readable(channel->fd())) << "a drained queue still wakes the loop";
}

TEST(EventSenderQueue, APointTravelsUnchanged) {
    auto channel = EventChannel::create();
    EventSender::from_channel(channel).send({UserEvent::LaunchOverlay{{{-1920, -7}}}});
    auto events = channel->drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get<UserEvent::LaunchOverlay>()->point, (std::pair<int32_t, int32_t>{-1920, -7}));
}

TEST(EventSenderQueue, SendsAfterTheLoopEndedAreDroppedAndReleased) {
    auto channel = EventChannel::create();
    const auto sender = EventSender::from_channel(channel);
    sender.send({UserEvent::Quit{}});
    channel->close();
    auto text = std::make_shared<int>(0);
    // Once the pointer is moved into the proxy's lambda, this weak pointer shows whether any copy
    // still keeps the value alive.
    std::weak_ptr<int> watch = text;
    // A proxy that captured something shows it is released with the last copy.
    {
        auto proxy = EventSender::from_proxy([text = std::move(text)](UserEvent) {});
        auto copy = proxy;
    }
    EXPECT_TRUE(watch.expired());
    // The sender outlives the closed channel; sending must still return normally and leave nothing
    // to drain.
    sender.send({UserEvent::CopyColor{std::string(1 << 20, 'x')}});
    EXPECT_TRUE(channel->drain().empty());
}

}  // namespace
}  // namespace zolt::daemon

/*
 * Turns the first quit signal into a Quit event: watch_quit_signals wraps the signal descriptor in
 * a stream and spawns quit_task, which waits for it to become readable, sends once and ends.
 */
#include "daemon/quit_signal.hpp"

#include <signal.h>

#include <utility>

// clang-format off
#include "platform/runtime.hpp"
#include <asio/posix/stream_descriptor.hpp>
// clang-format on

#include "core/terminal.hpp"
#include "platform/signals.hpp"

namespace zolt::daemon {

namespace {
platform::runtime::Task<> quit_task(asio::posix::stream_descriptor fd, EventSender sender) {
    std::error_code ec;
    // Waits without reading, so the descriptor's data is left in place.
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the run time is shutting down
    core::terminal::log_info("Received {}. Quitting.",
                             platform::quit_signal() == SIGINT ? "SIGINT" : "SIGTERM");
    sender.send(UserEvent{UserEvent::Quit{}});
}
}  // namespace

void watch_quit_signals(EventSender sender) {
    auto* rt = platform::runtime::Runtime::current();
    if (rt == nullptr) return;
    auto fd = platform::listen_for_quit_signals();
    if (!fd) return;
    // release gives up ownership, so the stream alone closes the descriptor.
    asio::posix::stream_descriptor stream(rt->executor(), fd->release());
    rt->spawn(quit_task(std::move(stream), std::move(sender)));
}

}  // namespace zolt::daemon

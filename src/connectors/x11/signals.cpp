/*
 * Turns two user signals into daemon actions on the async run time. A coroutine waits until the
 * signal descriptor is readable, takes one record per pass and either sends an event or opens the
 * menu, until the wait or the read fails.
 */
#include "connectors/x11/signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// clang-format off
#include "platform/runtime.hpp"
#include <asio/posix/stream_descriptor.hpp>
// clang-format on

#include "core/terminal.hpp"
#include "daemon/pipe_menu.hpp"
#include "platform/signals.hpp"

namespace zolt::connectors::x11 {

using core::terminal::log_info;

namespace {
// Both parameters are taken by value, so they live in the coroutine after spawn_signal_task has
// returned.
platform::runtime::Task<> signal_task(asio::posix::stream_descriptor fd, daemon::EventSender sender) {
    for (;;) {
        std::error_code ec;
        co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // the run time is shutting down
        signalfd_siginfo info{};
        const ssize_t n = ::read(fd.native_handle(), &info, sizeof info);
        // Without a record to take, or after an interruption, the task waits again instead of
        // ending.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n != static_cast<ssize_t>(sizeof info)) co_return;
        if (info.ssi_signo == SIGUSR1) {
            log_info("Received SIGUSR1 (X11). Launching overlay.");
            sender.send(daemon::UserEvent{daemon::UserEvent::LaunchOverlay{}});
        } else if (info.ssi_signo == SIGUSR2) {
            log_info("Received SIGUSR2 (X11). Launching menu.");
            daemon::pipe_menu::show_menu(sender);
        }
    }
}
}  // namespace

void spawn_signal_task(daemon::EventSender sender) {
    auto* rt = platform::runtime::Runtime::current();
    if (rt == nullptr) return;
    auto fd = platform::user_signal_fd();
    if (!fd) return;
    // release() gives up ownership, so the stream alone closes the descriptor.
    asio::posix::stream_descriptor stream(rt->executor(), fd->release());
    rt->spawn(signal_task(std::move(stream), std::move(sender)));
}

}  // namespace zolt::connectors::x11

#pragma once
// SIGUSR1 (pick) and SIGUSR2 (launcher menu) for the X11 daemon. Both are
// blocked before any thread exists, so every thread inherits the mask and a
// signal that comes early waits instead of ending the daemon; a task on the
// async run time then reads them from a signal descriptor.

#include "daemon/event_sender.hpp"

namespace zolt::connectors::x11 {

// Blocks SIGUSR1 and SIGUSR2 on the calling thread. Call it before any thread starts.
void block_daemon_signals();

// Starts the signal task on the async run time the calling thread has entered.
// SIGUSR1 sends LaunchOverlay; SIGUSR2 starts a launcher-menu task. When the
// signal descriptor cannot be made, the task ends at once and the signals stay blocked.
void spawn_signal_task(daemon::EventSender sender);

}  // namespace zolt::connectors::x11

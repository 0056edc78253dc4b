#pragma once
// SIGUSR1 (pick) and SIGUSR2 (launcher menu) for the X11 daemon, read by a
// task on the async run time from a signal descriptor. Start-up has blocked
// both before any thread started (platform/signals.hpp).

#include "daemon/event_sender.hpp"

namespace zolt::connectors::x11 {

// Starts the signal task on the async run time the calling thread has entered.
// SIGUSR1 sends LaunchOverlay; SIGUSR2 starts a launcher-menu task. When the
// signal descriptor cannot be made, the task ends at once and the signals stay blocked.
void spawn_signal_task(daemon::EventSender sender);

}  // namespace zolt::connectors::x11

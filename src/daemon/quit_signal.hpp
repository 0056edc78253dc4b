#pragma once
// SIGTERM and SIGINT end the daemon as the tray's Quit does: the loop ends in
// order and start-up closes an open launcher menu before the process goes
// (see platform/signals.hpp).

#include "daemon/event_sender.hpp"

namespace zolt::daemon {

// Starts a task on the run time the calling thread has entered that sends
// UserEvent::Quit through `sender` at the first quit signal. Nothing when the
// quit signals were not installed.
void watch_quit_signals(EventSender sender);

}  // namespace zolt::daemon

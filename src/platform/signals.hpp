#pragma once
// The daemon's two user signals, SIGUSR1 and SIGUSR2, read from a descriptor
// instead of handled asynchronously. They must be blocked before any thread
// starts: every later thread inherits the mask, so a signal that arrives
// before the reader is ready waits for it instead of ending the process with
// the default action. Children get a clean mask again (see spawn.hpp).

#include <sys/types.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::platform {

// Blocks SIGUSR1 and SIGUSR2 on the calling thread.
void block_user_signals();

// A non-blocking signal descriptor that reads SIGUSR1 and SIGUSR2 (while they are blocked).
[[nodiscard]] Result<UniqueFd> user_signal_fd();

// SIGTERM and SIGINT for the daemon (a logout, `systemctl stop`, `kill`,
// Ctrl-C). Once install_quit_signals() has run, the first of them wakes the
// descriptor of listen_for_quit_signals(), and the daemon's loop ends the way
// its Quit ends it; end_by_quit_signal() then ends the process by that signal.
// Before anyone listens, and at a second one, the signal ends the process at
// once, as its default action would, after killing the process group named by
// kill_group_on_quit. Handlers, not a blocked mask: a daemon that is busy or
// still starting must not keep a signal waiting.
void install_quit_signals();

// A descriptor that becomes readable when a quit signal has come; from now
// on the signal is left to its reader. Fails when install_quit_signals() has
// not run.
[[nodiscard]] Result<UniqueFd> listen_for_quit_signals();

// The quit signal that came, or 0.
[[nodiscard]] int quit_signal();

// Ends the process by the quit signal that came, with its default action, so
// the parent learns how it ended. Returns when none came.
void end_by_quit_signal();

// The process group that a quit signal ending the process at once kills
// first (an open launcher menu); 0 for none.
void kill_group_on_quit(pid_t pgid);

}  // namespace zolt::platform

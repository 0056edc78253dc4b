#pragma once
// The daemon's two user signals, SIGUSR1 and SIGUSR2, read from a descriptor
// instead of handled asynchronously. They must be blocked before any thread
// starts: every later thread inherits the mask, so a signal that arrives
// before the reader is ready waits for it instead of ending the process with
// the default action. Children get a clean mask again (see spawn.hpp).

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace zolt::platform {

// Blocks SIGUSR1 and SIGUSR2 on the calling thread.
void block_user_signals();

// A non-blocking signal descriptor that reads SIGUSR1 and SIGUSR2 (while they are blocked).
[[nodiscard]] Result<UniqueFd> user_signal_fd();

}  // namespace zolt::platform

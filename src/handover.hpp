#pragma once
// Exactly one daemon: a starting daemon asks an older one, found by the tray's
// well-known bus name, to quit and waits briefly for the name to go; then it
// takes the daemon lock in the runtime folder. The lock also covers daemons
// that own no bus name (no tray, no session bus): of daemons started at the
// same moment, one takes it and the others end.

#include <optional>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace zolt {

// Runs the hand-over to completion on a temporary run time of its own. Always
// returns, within about two seconds plus its bounded bus calls; only a bus that
// does not answer is reported. True when an older daemon was asked to quit.
bool check_and_kill_existing_instance_blocking();

// The hand-over, then the lock, which the daemon keeps for its whole life
// (nothing when the runtime folder cannot hold one: the bus name alone then
// keeps daemons apart). Fails, naming the other daemon, while another holds it.
[[nodiscard]] Result<std::optional<platform::LockFile>> become_the_only_daemon();

}  // namespace zolt

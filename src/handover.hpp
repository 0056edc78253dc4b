#pragma once
// Exactly one daemon: a starting daemon asks an older one, found by the tray's
// well-known bus name, to quit and waits briefly for the name to go; then it
// takes the daemon lock, waiting (bounded) while the daemon it asked still
// holds it. The lock also covers daemons that own no bus name (no tray, no
// session bus): of daemons started at the same moment, one takes it and the
// others end.

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace zolt {

// Runs the hand-over to completion on a temporary run time of its own. Always
// returns, within about two seconds plus its bounded bus calls; only a bus that
// does not answer is reported. True when an older daemon was asked to quit.
bool check_and_kill_existing_instance_blocking();

// The hand-over, then the lock, which the daemon keeps for its whole life: in
// the runtime folder, or beside the history when the runtime folder cannot hold
// it (said in a warning). Fails, naming the other daemon, while another holds
// it, or saying that the holder is no daemon; naming the old one when the daemon asked to quit has not ended
// within its bound (it keeps running); and when no lock can be kept at all.
[[nodiscard]] Result<platform::LockFile> become_the_only_daemon();

}  // namespace zolt

#pragma once
// Single-instance hand-over: a starting daemon asks an older one, found by the
// tray's well-known bus name, to quit, and waits briefly for the name to go.

namespace zolt {

// Runs the hand-over to completion on a temporary run time of its own. Always
// returns, within about two seconds plus its bounded bus calls; every failure is silent.
void check_and_kill_existing_instance_blocking();

}  // namespace zolt

#include "wayland_daemon.hpp"

namespace zolt {

// The Wayland overlay connector is not part of this build yet; say so plainly
// instead of pretending to run.
Result<void> run_wayland_daemon(connectors::wayland::Connection, std::optional<cli::PickRequest> request) {
    if (request)
        return fail("--pick under Wayland is not available yet: the Wayland overlay connector is not built");
    return fail("the daemon under Wayland is not available yet: the Wayland overlay connector is not built");
}

}  // namespace zolt

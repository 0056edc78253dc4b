#include "connectors/x11/x11.hpp"

namespace zolt::connectors::x11 {

// The X11 overlay connector is not part of this build yet; say so plainly.
Result<void> run_x11_daemon_from_startup(std::optional<cli::PickRequest> request) {
    if (request) return fail("--pick under X11 is not available yet: the X11 overlay connector is not built");
    return fail("the daemon under X11 is not available yet: the X11 overlay connector is not built");
}

}  // namespace zolt::connectors::x11

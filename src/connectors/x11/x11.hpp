#pragma once
// The X11 connector: runs the daemon, or a one-shot --pick, when no Wayland
// connection could be opened. It owns the main thread until its loop ends.

#include <optional>

#include "cli.hpp"
#include "daemon/color_service.hpp"
#include "platform/error.hpp"

namespace zolt::connectors::x11 {

// Start-up's road into X11: builds the color service and an async run time,
// enters it and calls run_x11_daemon. In daemon mode start-up has blocked
// SIGUSR1 and SIGUSR2 before any thread started.
Result<void> run_x11_daemon_from_startup(std::optional<cli::PickRequest> request);

// Runs the X11 loop with the service until a Quit event (daemon mode); a
// finished --pick ends the process inside the loop. Returns set-up errors.
Result<void> run_x11_daemon(daemon::ColorService service, std::optional<cli::PickRequest> request);

}  // namespace zolt::connectors::x11

#pragma once
// The X11 connector's entry from start-up.

#include <optional>

#include "cli.hpp"
#include "platform/error.hpp"

namespace zolt::connectors::x11 {
// Builds the color service and the async run time, then runs the X11 loop.
Result<void> run_x11_daemon_from_startup(std::optional<cli::PickRequest> request);
}  // namespace zolt::connectors::x11

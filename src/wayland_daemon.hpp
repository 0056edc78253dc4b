#pragma once
// The Wayland connector's entry: runs the daemon or a one-shot pick under Wayland.

#include <optional>

#include "cli.hpp"
#include "connectors/wayland/connection.hpp"
#include "platform/error.hpp"

namespace zolt {
// Takes over the connection start-up opened. Returns after a quit; a one-shot
// pick ends the process instead.
Result<void> run_wayland_daemon(connectors::wayland::Connection connection,
                                std::optional<cli::PickRequest> request);
}  // namespace zolt

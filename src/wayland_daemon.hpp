#pragma once
// The Wayland connector's entry: runs the daemon or a one-shot pick under Wayland.

#include <optional>

#include "cli.hpp"
#include "platform/error.hpp"

namespace zolt {
Result<void> run_wayland_daemon(std::optional<cli::PickRequest> request);
}

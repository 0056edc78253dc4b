#pragma once
// One screenshot through KWin's ScreenShot2 service on the session bus.

#include <optional>
#include <string_view>

#include "core/capture/capture.hpp"
#include "platform/dbus.hpp"
#include "platform/error.hpp"

namespace zolt::core::capture::kwin {

// Captures the output named `output_name`, or KWin's active screen without a
// name. Blocks the calling thread (never call it from a run-time task): the
// D-Bus call is bounded (longer when `interactive`, which lets KWin ask the
// user), then KWin's data is awaited for at most 500 ms. Errors carry the
// D-Bus error "Name: message" unchanged, so callers can look for "NoAuthorized".
Result<RawCapture> perform_kwin_capture(platform::dbus::Connection& bus, bool interactive,
                                        std::optional<std::string_view> output_name);

}  // namespace zolt::core::capture::kwin

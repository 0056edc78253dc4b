#pragma once
// One screenshot through KWin's ScreenShot2 service on the session bus.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/capture/capture.hpp"
#include "platform/dbus.hpp"
#include "platform/error.hpp"

namespace zolt::core::capture::kwin {

// KWin replies first and writes the image afterwards: a 33 MB 4K image takes
// it 330-500 ms on a quiet machine, several times that under load. The wait
// for the data grows with the image (10 MB a second is the slowest writer
// allowed for) and stays bounded for a KWin that never writes.
inline constexpr std::chrono::milliseconds WAIT_BASE{1000};
inline constexpr uint64_t WAIT_MS_PER_MB = 100;
inline constexpr std::chrono::milliseconds WAIT_CAP{20'000};

// How long KWin's data is waited for, for an image of `image_bytes` (whole
// megabytes count, a part of one does not).
[[nodiscard]] std::chrono::milliseconds data_wait(uint64_t image_bytes);

// Captures the output named `output_name`, or KWin's active screen without a
// name. Blocks the calling thread (never call it from a run-time task): the
// D-Bus call is bounded (longer when `interactive`), then KWin's data is
// awaited for a time that grows with the image's size. The image is taken
// whole or not at all. KWin's refusal (NoAuthorized) becomes an error that
// names the desktop file KWin wants; other D-Bus errors pass unchanged.
Result<RawCapture> perform_kwin_capture(platform::dbus::Connection& bus, bool interactive,
                                        std::optional<std::string_view> output_name);

// Says on the log why KWin did not capture the active screen (not on the
// bus, or what it answered and what to do about it), before the whole-screen
// tier moves on to the portal.
void report_failure(const Error& e);

}  // namespace zolt::core::capture::kwin

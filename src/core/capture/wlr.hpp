#pragma once
// Tier 1: one output captured through wlr-screencopy into a shared-memory
// buffer, on a thread and an event queue of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture/capture.hpp"

namespace zolt::core::capture::wlr {

// The buffer the compositor asks for.
struct BufferInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // bytes per row
    uint32_t format = 0;  // wl_shm format code, as announced
};

// What the frame's events tell; filled on the capture's own queue.
struct WlrCaptureHandler {
    std::optional<BufferInfo> buffer;
    bool ready = false;
    bool failed = false;
};

// The wl_shm format's name ("Xrgb8888"), or none for a code wl_shm does not define.
[[nodiscard]] std::optional<std::string_view> known_format_name(uint32_t format) noexcept;
// The name, or a description with the raw number for an undefined code.
[[nodiscard]] std::string format_name(uint32_t format);
// 3 for Bgr888 and Rgb888, 4 for every other format.
[[nodiscard]] uint32_t bytes_per_pixel(uint32_t format) noexcept;
// One of the six formats whose byte order is known.
[[nodiscard]] bool is_understood(uint32_t format) noexcept;

// Converts the mapped buffer into words 0x00RRGGBB and turns them by `transform`
// in the same pass. dst holds width * height words; the stride must be at least
// width * bytes_per_pixel(format).
void convert(const uint8_t* src, const BufferInfo& info, Transform transform, uint32_t* dst) noexcept;

// Captures one output without the pointer, in the output's own orientation.
[[nodiscard]] Result<RawCapture> capture_output(const WlrContext& ctx, wl_output* output);

// The thread body of Tier 1: captures the output and turns it into its tile,
// converting straight from the shared memory into the tile's orientation.
[[nodiscard]] Result<MonitorTile> capture_output_tile(const WlrContext& ctx, const OutputMeta& meta);

}  // namespace zolt::core::capture::wlr

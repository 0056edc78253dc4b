#pragma once
// Screen capture: the image every back end yields, the per-monitor tiles built
// from it, the canvas of one capture with its samplers, and the tier order that
// captures every monitor of a Wayland desktop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/uninit_vector.hpp"

struct wl_display;
struct wl_output;
struct wl_shm;
struct zwlr_screencopy_manager_v1;

namespace zolt::platform::dbus {
class Connection;
}

namespace zolt::core::capture {

// Frame-sized pixel storage: sized without zero-filling, since every producer
// writes each word right after.
using PixelWords = platform::UninitVector<uint32_t>;

// One captured image: exactly width * height words 0x00RRGGBB, row-major from
// the top left, no gap between rows. Every back end delivers that many or fails.
struct RawCapture {
    PixelWords pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// wl_output transform codes 0-7; no other value reaches a tile.
enum class Transform : uint32_t {
    Normal = 0,
    Rot90 = 1,
    Rot180 = 2,
    Rot270 = 3,
    Flipped = 4,
    Flipped90 = 5,
    Flipped180 = 6,
    Flipped270 = 7,
};

// Maps a protocol code to a transform; codes above 7 (a misbehaving compositor) read as Normal.
[[nodiscard]] Transform transform_from_code(uint32_t code) noexcept;

// Whether the transform swaps width and height.
[[nodiscard]] constexpr bool transform_swaps_axes(Transform t) noexcept {
    return (static_cast<uint32_t>(t) & 1u) != 0;
}

// What the Wayland connector reports for one output. The capture only reads it.
struct OutputMeta {
    std::string name;             // "" when the compositor gave none
    wl_output* output = nullptr;  // not owned; the connector's state keeps the proxy alive
    int32_t x = 0;                // logical position
    int32_t y = 0;
    int32_t width = 0;  // logical size
    int32_t height = 0;
    Transform transform = Transform::Normal;
};

// One monitor: its pixels turned the way the user sees the monitor, and its
// place on the logical desktop.
struct MonitorTile {
    PixelWords pixels;   // width * height words, row-major (unless the words are borrowed)
    uint32_t width = 0;  // after the transform
    uint32_t height = 0;
    std::string name;             // "" for single-tile captures
    wl_output* output = nullptr;  // the output this tile shows; null for X11 and probe tiles
    double scale = 1.0;           // physical pixels per logical unit
    int32_t x = 0;                // logical position of the top-left corner
    int32_t y = 0;
    Transform transform = Transform::Normal;
    int32_t logical_width = 0;
    int32_t logical_height = 0;

    // Words read in place from memory `keeper` holds (a filled screencopy
    // buffer that already has the tile's layout); `pixels` is empty then.
    std::shared_ptr<const void> keeper;
    std::span<const uint32_t> borrowed;

    // The tile's words, its own or borrowed: what every reader reads.
    [[nodiscard]] std::span<const uint32_t> words() const noexcept {
        return keeper ? borrowed : std::span<const uint32_t>(pixels);
    }

    // Turns a captured image (in the output's own buffer orientation) into a tile.
    // Untransformed captures are taken over without a copy.
    [[nodiscard]] static MonitorTile from_capture(RawCapture capture, wl_output* output, std::string name,
                                                  int32_t x, int32_t y, int32_t logical_width,
                                                  int32_t logical_height, Transform transform);

    // A tile with no per-monitor geometry: scale 1, origin (0, 0), logical size = pixel size.
    [[nodiscard]] static MonitorTile single(RawCapture capture);

    // The logical rectangle x <= X < x + logical_width, y <= Y < y + logical_height.
    [[nodiscard]] bool contains_logical(int64_t lx, int64_t ly) const noexcept;
};

// Turns the captured image into the tile's orientation (dst must hold w*h words).
// Exposed for tests and benchmarks; from_capture is the normal entry.
void transform_pixels(const uint32_t* src, uint32_t w, uint32_t h, Transform t, uint32_t* dst) noexcept;

// An RGBA image of 8-bit channels, row-major.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes;
};

// Each group of four bytes becomes red << 16 | green << 8 | blue; alpha is dropped.
[[nodiscard]] RawCapture rgba_to_capture(const RgbaImage& image);

// One capture of all monitors.
struct PhysicalCanvas {
    std::vector<MonitorTile> tiles;  // output order; never empty
    std::size_t active = 0;          // past the end means tile 0

    [[nodiscard]] const MonitorTile& active_tile() const noexcept;

    // Samples the logical desktop point in the first tile that contains it.
    // Always one element; none when no tile contains the point.
    [[nodiscard]] std::vector<std::optional<uint32_t>> sample_vector(int32_t x, int32_t y,
                                                                     int32_t radius) const;

    // The pixel word of tile `tile` at (x, y) for radius <= 0, else the box average
    // over the part of the (2r+1)^2 box that lies inside the tile. None when the
    // tile or the point does not exist.
    [[nodiscard]] std::optional<uint32_t> sample_in_tile_average(std::size_t tile, int32_t x, int32_t y,
                                                                 int32_t radius) const noexcept;

    // Box average around pixel (x, y) of the active tile; box pixels beyond the
    // tile are looked up through the desktop in whichever tile covers them and
    // left out when none does. Black for a negative radius or nothing covered.
    // The point is taken as a signed 64-bit value so that both a u32 cursor
    // position and a signed pixel index reach it unchanged.
    [[nodiscard]] std::array<uint8_t, 3> sample_average(int64_t x, int64_t y, int32_t radius) const noexcept;
};

// The Wayland objects that enable the screencopy tier; all borrowed.
struct WlrContext {
    wl_display* conn = nullptr;
    zwlr_screencopy_manager_v1* screencopy_manager = nullptr;
    wl_shm* shm = nullptr;
};

// One rectangle of the whole-screen image that becomes one output's tile.
struct SplitRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Decides how a whole-desktop image of img_w x img_h is cut into the outputs'
// tiles: one rectangle per output in list order, or none when the cut is doubtful.
[[nodiscard]] std::optional<std::vector<SplitRect>> plan_split(uint32_t img_w, uint32_t img_h,
                                                               const std::vector<OutputMeta>& outputs);

// Cuts the whole-desktop image into tiles, or keeps it whole as one tile
// (with the first output's handle and the smallest output position) when the
// plan is rejected.
[[nodiscard]] PhysicalCanvas split_whole_screen(RawCapture image, const std::vector<OutputMeta>& outputs);

// The same cut of a whole-desktop PNG, its rows decoded straight into the
// tiles; fails only when the image cannot be decoded.
[[nodiscard]] Result<PhysicalCanvas> split_whole_screen_png(std::span<const uint8_t> png,
                                                            const std::vector<OutputMeta>& outputs);

// Captures every monitor through the first tier that yields a tile:
// screencopy (when wlr is given), KWin per output (when bus is given), then one
// whole-screen image cut into tiles. Only the last tier can fail the call.
[[nodiscard]] Result<PhysicalCanvas> capture_all_outputs(const std::vector<OutputMeta>& outputs,
                                                         std::optional<WlrContext> wlr,
                                                         platform::dbus::Connection* bus);

}  // namespace zolt::core::capture

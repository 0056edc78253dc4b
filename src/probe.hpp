#pragma once
// The probe modes (sample coordinates, list monitors, print the history) and the
// end of a one-shot pick: capture facade, format lookup, relays and exit codes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "core/capture/capture.hpp"
#include "core/capture/window.hpp"
#include "core/config/config.hpp"
#include "core/formats.hpp"
#include "platform/error.hpp"

namespace zolt::probe {

struct ResolvedFormat {
    std::optional<size_t> precision;
    size_t float_precision = 0;
    core::formats::Template template_;  // the format's clipboard template, compiled once

    // The format's text for one color.
    [[nodiscard]] std::string render(uint8_t r, uint8_t g, uint8_t b) const {
        return template_.render_with(core::formats::Color{r, g, b},
                                     core::formats::RenderOptions{precision, float_precision});
    }
};

Result<ResolvedFormat> resolve_format(const core::config::Config& config, std::string_view name);

// Renders one sampled 0x00RRGGBB color and sends it to the chosen relays; returns the value.
std::string emit_pixel(const cli::PixelCoord& coord, uint32_t color, const ResolvedFormat& format,
                       const cli::RelayFlags& relays, core::config::Config& config, bool with_coords);

// The swatch of a color: ESC[38;2;R;G;Bm, two full blocks, ESC[0m.
std::string swatch(uint8_t r, uint8_t g, uint8_t b);
// "#RRGGBB" in upper-case hexadecimal.
std::string hex_text(uint8_t r, uint8_t g, uint8_t b);

// Writes text to standard output (buffered; flushed by flush_std).
void write_stdout(std::string_view text);

// Flushes standard output then standard error. Returns false when standard
// output could not be written (the caller reports it).
bool flush_std();

// Flushes, reports a failed standard output, and ends the process without
// running static destructors (capture and run-time threads may still be alive).
[[noreturn]] void exit_process(int code);

// The capture facade: Wayland through the connector's state, else the X11 root
// window, else the desktop portal; chosen once.
class Capturer {
  public:
    static Result<std::unique_ptr<Capturer>> create();
    ~Capturer();
    // The whole canvas, through the capture tiers.
    Result<core::capture::PhysicalCanvas> capture();
    // What the points (with their boxes of `radius`) need: on wlr-screencopy the
    // windows of the outputs that hold them, on X11 the root's window, else the
    // whole capture. Samples equal those of the whole canvas.
    Result<core::capture::WindowCanvas> capture_points(const std::vector<core::capture::ProbePoint>& points,
                                                       int32_t radius);
    // capture_points for several groups of points at once, one canvas each;
    // on wlr-screencopy all of them come from the same frame.
    Result<std::vector<core::capture::WindowCanvas>> capture_points_each(
        const std::vector<std::vector<core::capture::ProbePoint>>& groups, int32_t radius);
    // The monitors' geometry; without pixels on wlr-screencopy.
    Result<std::vector<core::capture::MonitorTile>> layout();

    enum class Backend { Wayland, X11, Portal };
    Backend backend() const noexcept;

    struct Impl;

  private:
    explicit Capturer(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

// The probe modes. Each returns the process exit code, or an error for the
// "Error: " report (exit 1).
Result<int> run_pixels(const cli::command::Pixels& cmd);
Result<int> run_stdin(const cli::command::Stdin& cmd);
Result<int> run_history(const cli::command::History& cmd);
Result<int> run_monitors(const cli::command::Monitors& cmd);

// Ends a one-shot pick: prints the picks, applies the relays and exits.
[[noreturn]] void finish_pick(core::config::Config& config, const std::vector<std::array<uint8_t, 4>>& colors,
                              const std::vector<std::pair<int32_t, int32_t>>& positions,
                              const std::vector<std::tuple<size_t, int32_t, int32_t>>& tile_points,
                              const cli::PickRequest& request);

// The text of one run's values for the clipboard, and the end of a run
// (clipboard relay, history save, flush); returns the exit code.
int end_of_run(const std::vector<std::string>& values, const cli::RelayFlags& relays, bool save_history,
               const core::config::Config& config);

}  // namespace zolt::probe

#pragma once
// The probe modes (sample coordinates, list monitors, print the history) over
// the capture facade; their output and the end of a one-shot pick are in
// probe_output.hpp.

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
#include "probe_output.hpp"

namespace zolt::probe {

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

}  // namespace zolt::probe

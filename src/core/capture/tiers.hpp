#pragma once
// The three capture back ends behind one seam, so the tier order can run
// against the real services or against stand-ins.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/capture.hpp"

namespace zolt::core::capture {

struct TierBackends {
    // Tier 1: one output through screencopy; runs on a capture thread of its own.
    std::function<Result<MonitorTile>(const WlrContext&, const OutputMeta&)> wlr_output;
    // Tier 2: one named output through KWin's screenshot service.
    std::function<Result<RawCapture>(platform::dbus::Connection&, const std::string& name)> kwin_output;
    // Whether KWin is there to ask at all; unset means it is.
    std::function<bool(platform::dbus::Connection&)> kwin_running;
    // Tier 3: one image of the whole screen, cut into the outputs' tiles.
    std::function<Result<PhysicalCanvas>(platform::dbus::Connection*, const std::vector<OutputMeta>&)>
        whole_screen;
};

// The back ends capture_all_outputs uses.
[[nodiscard]] const TierBackends& default_backends();

// capture_all_outputs over the given back ends.
[[nodiscard]] Result<PhysicalCanvas> capture_with(const std::vector<OutputMeta>& outputs,
                                                  std::optional<WlrContext> wlr,
                                                  platform::dbus::Connection* bus,
                                                  const TierBackends& backends);

// The same with the session bus asked for only when a tier needs it (after
// screencopy has yielded nothing), so the screencopy road never connects to it.
[[nodiscard]] Result<PhysicalCanvas> capture_with_lazy_bus(
    const std::vector<OutputMeta>& outputs, std::optional<WlrContext> wlr,
    const std::function<platform::dbus::Connection*()>& bus, const TierBackends& backends);

// Whether ZOLT_FORCE_TIER3 asks to skip the per-output tiers.
[[nodiscard]] bool tier3_forced();

// Whether KWin owns its name on the bus: on another desktop its services are
// not asked (and not reported as offline).
[[nodiscard]] bool kwin_running(platform::dbus::Connection& bus);

// Whether XDG_CURRENT_DESKTOP names KDE, where a missing KWin is worth a word.
[[nodiscard]] bool kde_desktop();

}  // namespace zolt::core::capture

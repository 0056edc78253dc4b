#include "core/capture/tiers.hpp"

#include "core/capture/kwin.hpp"
#include "core/capture/portal.hpp"
#include "core/capture/wlr.hpp"

namespace zolt::core::capture {

const TierBackends& default_backends() {
    static const TierBackends backends{
        .wlr_output = [](const WlrContext& ctx,
                         const OutputMeta& meta) { return wlr::capture_output_tile(ctx, meta); },
        .kwin_output = [](platform::dbus::Connection& bus,
                          const std::string& name) { return kwin::perform_kwin_capture(bus, false, name); },
        .whole_screen =
            [](platform::dbus::Connection* bus, const std::vector<OutputMeta>& outputs) {
                return portal::capture_screen_tiles(bus, outputs);
            },
    };
    return backends;
}

}  // namespace zolt::core::capture

#include "core/capture/tiers.hpp"

#include "core/capture/wlr.hpp"

namespace zolt::core::capture {

const TierBackends& default_backends() {
    static const TierBackends backends{
        .wlr_output = [](const WlrContext& ctx,
                         const OutputMeta& meta) { return wlr::capture_output_tile(ctx, meta); },
        .kwin_output = nullptr,
        .whole_screen = [](platform::dbus::Connection*) -> Result<RawCapture> {
            return fail("no whole-screen capture available");
        },
    };
    return backends;
}

}  // namespace zolt::core::capture

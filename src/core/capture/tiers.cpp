/*
 * Supplies the working set of capture back ends and two desktop checks, one that asks the session
 * bus and one that reads the environment.
 */
#include "core/capture/tiers.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "core/capture/kwin.hpp"
#include "core/capture/portal.hpp"
#include "core/capture/wlr.hpp"
#include "platform/dbus.hpp"

namespace zolt::core::capture {

const TierBackends& default_backends() {
    // Built on first use; later callers share the same constant table.
    static const TierBackends backends{
        .wlr_output = [](const WlrContext& ctx,
                         const OutputMeta& meta) { return wlr::capture_output_tile(ctx, meta); },
        .kwin_output = [](platform::dbus::Connection& bus,
                          const std::string& name) { return kwin::perform_kwin_capture(bus, false, name); },
        .kwin_running = kwin_running,
        .whole_screen =
            [](platform::dbus::Connection* bus, const std::vector<OutputMeta>& outputs) {
                return portal::capture_screen_tiles(bus, outputs);
            },
    };
    return backends;
}

bool kwin_running(platform::dbus::Connection& bus) {
    // The bus daemon answers at once; a bus that does not is no place to ask KWin either.
    auto has = bus.name_has_owner("org.kde.KWin", std::chrono::seconds(3));
    // A query that fails or times out counts as KWin not running.
    return has && *has;
}

bool kde_desktop() {
    const char* d = std::getenv("XDG_CURRENT_DESKTOP");
    if (d == nullptr) return false;
    std::string text = d;
    // tolower is undefined for negative char values, hence the detour through unsigned char. The
    // search below is for a substring, so a list such as X:KDE matches as well.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("kde") != std::string::npos;
}

}  // namespace zolt::core::capture

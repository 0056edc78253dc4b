#include "daemon/color_service.hpp"

#include <fmt/format.h>

#include <memory>

#include "core/terminal.hpp"
#include "daemon/dbus_menu.hpp"

namespace zolt::daemon::color_service {

using core::terminal::log_info;
using core::terminal::log_step;

ColorService ColorService::create() {
    ColorService s;
    s.config = core::config::Config::load_impl(false);
    dbus_menu::DBusMenu::sync_state(s.config);
    if (auto c = core::clipboard::Clipboard::open()) s.clipboard.emplace(std::move(*c));
    if (auto bus = platform::dbus::Connection::open_session()) s.dbus.emplace(std::move(*bus));
    {
        Perf perf;
        s.font_db = platform::FontDatabase();
        perf.log("System fonts loaded into DB");
    }
    s.font = std::make_shared<const std::vector<uint8_t>>(core::text::find_best_font(s.font_db, s.config.font.family));
    s.font_family_loaded = s.config.font.family;
    // TODO(daemon services): the HUD font search.
    s.hud_font = s.font;
    return s;
}

Perf ColorService::reload_config() {
    Perf perf;
    perf.log("Hotkey/Event detected");
    config = core::config::Config::load_impl(true);
    log_info("Configuration hot-reloaded");
    dbus_menu::DBusMenu::notify_layout_update(config);
    perf.log("Config loaded");
    if (config.font.family != font_family_loaded) {
        log_step("Font", fmt::format("Config font changed to '{}'. Re-hunting...", config.font.family));
        font = std::make_shared<const std::vector<uint8_t>>(core::text::find_best_font(font_db, config.font.family));
        font_family_loaded = config.font.family;
        perf.log("New font loaded from cache");
    }
    return perf;
}

// TODO(daemon services): the end of a daemon pick.
void ColorService::finalize_overlay(const core::config::Config& overlay_config, const std::vector<PickedColor>& colors,
                                    const std::vector<PickedPosition>& positions) {
    (void)overlay_config;
    copy_color(colors, positions);
}

void ColorService::copy_color(const std::vector<PickedColor>& colors, const std::vector<PickedPosition>& positions) {
    (void)colors;
    (void)positions;
}

std::optional<UserEvent> ColorService::handle_user_event(UserEvent event) { return event; }

}  // namespace zolt::daemon::color_service

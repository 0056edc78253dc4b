#include "daemon/dbus_menu.hpp"

#include <algorithm>
#include <mutex>

#include "daemon/dbus_tray.hpp"
#include "platform/runtime.hpp"

namespace zolt::daemon::dbus_menu {

LockedMenuState& MENU_STATE() {
    static LockedMenuState state;
    return state;
}

std::atomic<uint32_t> DBUS_MENU_REVISION{1};

MenuSnapshot MenuSnapshot::take() {
    auto& menu = MENU_STATE();
    std::shared_lock lock(menu.lock);
    const MenuState& s = menu.state;
    MenuSnapshot snap;
    size_t n = std::min(s.history_show, s.history.size());
    snap.history.assign(s.history.begin(), s.history.begin() + static_cast<std::ptrdiff_t>(n));
    if (s.reverse_order) std::reverse(snap.history.begin(), snap.history.end());
    snap.selected_template = s.selected_template;
    snap.template_entries = s.template_entries;
    snap.menu_command = s.menu_command;
    snap.hud_show = s.hud_show;
    return snap;
}

void DBusMenu::sync_state(const core::config::Config& config) {
    auto entries = config.templates.menu_entries();
    auto& menu = MENU_STATE();
    std::unique_lock lock(menu.lock);
    MenuState& s = menu.state;
    s.history = config.history.colors;
    s.history_show = config.history.show;
    s.reverse_order = config.history.reverse_order;
    s.menu_command = config.system.menu_command;
    s.selected_template = config.templates.selected;
    s.template_entries = std::move(entries);
    s.hud_show = config.hud.show;
}

void DBusMenu::notify_layout_update(const core::config::Config& config) {
    sync_state(config);
    {
        auto& menu = MENU_STATE();
        std::unique_lock lock(menu.lock);
        MenuState& s = menu.state;
        std::erase_if(s.icon_cache, [&](const auto& entry) {
            return std::find(s.history.begin(), s.history.end(), entry.first) == s.history.end();
        });
    }
    emit_layout_signal();
}

void DBusMenu::emit_layout_signal() {
    const platform::dbus::Connection* connection = dbus_tray::DBUS_CONNECTION.get();
    if (!connection) return;
    auto* rt = platform::runtime::Runtime::current();
    if (!rt) return;
    uint32_t revision = DBUS_MENU_REVISION.fetch_add(1, std::memory_order_relaxed) + 1;
    rt->spawn([](platform::dbus::Connection bus, uint32_t revision) -> platform::runtime::Task<> {
        auto signal = bus.new_signal("/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated");
        if (signal) {
            signal->append(revision).append(int32_t{0});
            (void)bus.send(*signal);
        }
        co_return;
    }(*connection, revision));
}

}  // namespace zolt::daemon::dbus_menu

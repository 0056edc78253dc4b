#pragma once
// The tray menu's shared state and its layout signal.
//
// `MENU_STATE` is the one meeting point of the loop thread, which owns the
// configuration, and the worker threads that render the tray menu and the
// launcher menu: a copy of the menu-relevant configuration plus the tray's
// swatch cache, behind one read-write lock. Renderers take a `MenuSnapshot`
// and release the lock at once. `DBusMenu` (the /MenuBar object) is served by
// the tray; its associated operations below need no menu object.
//
// Lock order: a DBusMenu's item-id lock before MENU_STATE; a holder of
// MENU_STATE takes no other lock and never waits on the bus.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace zolt::daemon::dbus_menu {

struct MenuState {
    std::vector<std::string> history;  // the whole history, newest first
    size_t history_show = 10;
    bool reverse_order = false;
    std::string selected_template;
    std::vector<std::pair<std::string, std::string>> template_entries;  // (key, label)
    std::optional<std::vector<std::string>> menu_command;
    bool hud_show = true;
    std::map<std::string, std::vector<uint8_t>> icon_cache;  // history text -> PNG swatch
};

struct LockedMenuState {
    std::shared_mutex lock;
    MenuState state;
};

// Created on first use; lives until the process ends.
LockedMenuState& MENU_STATE();

// Process-wide menu revision; starts at 1, only emit_layout_signal raises it.
extern std::atomic<uint32_t> DBUS_MENU_REVISION;

struct MenuSnapshot {
    std::vector<std::string> history;  // the shown slice, in display order
    std::string selected_template;
    std::vector<std::pair<std::string, std::string>> template_entries;
    std::optional<std::vector<std::string>> menu_command;
    bool hud_show = true;

    static MenuSnapshot take();
};

// The /MenuBar object served by the tray. The operations below are its
// associated ones that need no menu object.
class DBusMenu {
  public:
    // Overwrites every field but the icon cache from the configuration.
    static void sync_state(const core::config::Config& config);
    // sync_state, drop swatches of colors that left the history, emit_layout_signal.
    static void notify_layout_update(const core::config::Config& config);
    // When the tray is connected: raises the revision and sends LayoutUpdated
    // from a task on the entered async run time. Never waits for the bus.
    static void emit_layout_signal();
};

}  // namespace zolt::daemon::dbus_menu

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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/config.hpp"
#include "daemon/event_sender.hpp"
#include "platform/dbus.hpp"
#include "platform/error.hpp"
#include "platform/set_once.hpp"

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

// The tray task's session-bus connection: set once when it opens, never
// cleared. The menu's layout signal goes out on it.
extern SetOnce<platform::dbus::Connection> DBUS_CONNECTION;

struct MenuSnapshot {
    std::vector<std::string> history;  // the shown slice, in display order
    std::string selected_template;
    std::vector<std::pair<std::string, std::string>> template_entries;
    std::optional<std::vector<std::string>> menu_command;
    bool hud_show = true;

    // At most `max_shown` of the newest colors, whatever history.show says.
    static MenuSnapshot take(size_t max_shown = SIZE_MAX);
};

// Starts the launcher menu (pipe_menu::show_menu in the daemon) for the tray,
// unless one it started is still open: hosts that call ContextMenu or
// AboutToShowGroup on every hover must not stack menu programs. A start counts
// as open until the launcher has released the sender it was given.
class LauncherGate {
  public:
    using Launcher = std::function<void(EventSender)>;
    explicit LauncherGate(Launcher launcher) : launcher_(std::move(launcher)) {}

    // True when a launcher was started.
    bool start(const EventSender& sender);
    [[nodiscard]] bool open() const { return busy_->load(); }

  private:
    Launcher launcher_;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

// The largest shown slice and template list the menu ids can name: history
// items take 100..199, formats 200..299.
inline constexpr size_t MAX_MENU_HISTORY = 100;
inline constexpr size_t MAX_MENU_TEMPLATES = 100;

// One value of a menu item's property dictionary.
using MenuValue = std::variant<std::string, bool, int32_t, std::vector<uint8_t>>;

struct MenuItem {
    int32_t id = 0;
    std::vector<std::pair<std::string, MenuValue>> properties;
};

// The answer of GetLayout: the revision and the root's children (the root is
// id 0 with "children-display" "submenu").
struct MenuLayout {
    uint32_t revision = 0;
    std::vector<MenuItem> children;

    // Appends "u(ia{sv}av)".
    void write(platform::dbus::Message& out) const;
};

// The /MenuBar object (com.canonical.dbusmenu, version 3) served by the tray.
class DBusMenu : public std::enable_shared_from_this<DBusMenu> {
  public:
    DBusMenu(EventSender sender, std::shared_ptr<LauncherGate> launcher);

    // Overwrites every field but the icon cache from the configuration.
    static void sync_state(const core::config::Config& config);
    // The tray's first fill: like sync_state, but keeps the launcher command.
    static void fill_from_tray(const core::config::Config& config);
    // sync_state, drop swatches of colors that left the history, emit_layout_signal.
    static void notify_layout_update(const core::config::Config& config);
    // When the tray is connected: raises the revision and sends LayoutUpdated
    // from a task on the entered async run time. Never waits for the bus.
    static void emit_layout_signal();

    // The whole tree from a fresh snapshot; remembers which id names which
    // history color or format for later clicks.
    MenuLayout get_layout(const std::vector<std::string>& property_names);
    // A host's Event call: logs it and sends the event a click stands for.
    void event(int32_t id, std::string_view event_id);
    // Opens the launcher menu outside the desktops whose hosts show the menu.
    void about_to_show_group();

    // Serves this object at "/MenuBar" until the slot is dropped.
    Result<platform::dbus::Slot> serve(platform::dbus::Connection bus);

  private:
    EventSender sender_;
    std::shared_ptr<LauncherGate> launcher_;
    std::shared_mutex item_ids_lock_;
    std::map<int32_t, std::string> item_ids_;
};

// True when XDG_CURRENT_DESKTOP names a desktop whose tray host shows the
// dbusmenu itself (no launcher menu on AboutToShowGroup there).
[[nodiscard]] bool desktop_shows_menu(std::string_view current_desktop);

}  // namespace zolt::daemon::dbus_menu

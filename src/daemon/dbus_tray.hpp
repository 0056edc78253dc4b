#pragma once
// The tray item: the status notifier item at /StatusNotifierItem and its menu at
// /MenuBar on the session bus, registered with the watcher (and again whenever
// a new watcher owner appears).
//
// The tray task opens a connection of its own, claims the well-known name
// (allowing a later daemon to take it over), serves both objects and
// registers the item. What it sets up stays for the rest of the process, also
// after the task has ended: `dbus_menu::DBUS_CONNECTION` keeps the connection.

#include <memory>
#include <string>

#include "daemon/dbus_menu.hpp"
#include "daemon/event_sender.hpp"
#include "daemon/tray_icons.hpp"
#include "platform/dbus.hpp"
#include "platform/error.hpp"

namespace zolt::daemon::dbus_tray {

// The tray's well-known bus name; the single-instance hand-over finds an older
// daemon by it.
inline constexpr const char* TRAY_BUS_NAME = "org.kde.StatusNotifierItem.Tintavo";

inline constexpr const char* ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
inline constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// The object the tray host talks to: read-only properties describing the
// icon, and the clicks that become daemon actions.
class TrayItem : public std::enable_shared_from_this<TrayItem> {
  public:
    TrayItem(EventSender sender, std::shared_ptr<dbus_menu::LauncherGate> launcher);

    // The pixmaps of the configured style (the configuration is read afresh).
    static tray_icons::PixmapList icon_pixmap();
    static std::string icon_theme_path();

    // Serves this object at "/StatusNotifierItem" until the slot is dropped.
    Result<platform::dbus::Slot> serve(platform::dbus::Connection bus);

  private:
    EventSender sender_;
    std::shared_ptr<dbus_menu::LauncherGate> launcher_;
};

// The handle on the tray task; the daemon keeps it for its whole life.
class DBusTray {
  public:
    // Takes the sender and starts the tray task on the async run time entered
    // by the calling thread; returns at once. With system.tray_icon "none" no
    // task, name or object exists. A tray failure is logged and leaves the
    // daemon running without a tray.
    static DBusTray create(EventSender sender);

  private:
    DBusTray() = default;
};

}  // namespace zolt::daemon::dbus_tray

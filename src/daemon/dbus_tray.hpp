#pragma once
// The tray item: the status notifier item at /StatusNotifierItem and its menu at
// /MenuBar on the session bus, registered with the watcher (and again whenever
// a new watcher owner appears).

#include "daemon/event_sender.hpp"
#include "platform/dbus.hpp"
#include "platform/set_once.hpp"

namespace zolt::daemon::dbus_tray {

// The tray task's session-bus connection: set once when it opens, never cleared.
extern SetOnce<platform::dbus::Connection> DBUS_CONNECTION;

// The handle on the tray task; the daemon keeps it for its whole life.
class DBusTray {
  public:
    // Takes the sender and starts the tray task on the async run time entered
    // by the calling thread; returns at once. A tray failure is logged and
    // leaves the daemon running without a tray.
    static DBusTray create(EventSender sender);

  private:
    DBusTray() = default;
};

}  // namespace zolt::daemon::dbus_tray

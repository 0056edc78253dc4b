#include "daemon/dbus_tray.hpp"

namespace zolt::daemon::dbus_tray {

SetOnce<platform::dbus::Connection> DBUS_CONNECTION;

// Placeholder until the tray task is built: no tray, the daemon runs on.
DBusTray DBusTray::create(EventSender sender) {
    (void)sender;
    return DBusTray();
}

}  // namespace zolt::daemon::dbus_tray

#!/usr/bin/python3
# A status notifier watcher of our own on the bus in DBUS_SESSION_BUS_ADDRESS:
# owns org.kde.StatusNotifierWatcher, prints "ready" once it does and
# "registered <service> <sender>" for every RegisterStatusNotifierItem call.
# Runs until it is stopped (or for 60 s).
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
bus = dbus.SessionBus()


class Watcher(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        print(f"registered {service} {sender}", flush=True)


watcher = Watcher(bus, "/StatusNotifierWatcher")
name = dbus.service.BusName(NAME, bus, do_not_queue=True)
print("ready", flush=True)
GLib.timeout_add_seconds(60, loop.quit)
loop.run()

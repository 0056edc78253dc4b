#!/usr/bin/python3
# Owns the tray's well-known bus name like a running daemon would, on the bus in
# DBUS_SESSION_BUS_ADDRESS. Prints "ready" once the name is owned.
#   fake_tray_owner.py quit    leaves the bus when Quit is called
#   fake_tray_owner.py ignore  answers Quit but stays
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierItem.Tintavo"
mode = sys.argv[1]
DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
bus = dbus.SessionBus()


class Item(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierItem", in_signature="", out_signature="")
    def Quit(self):
        print("quit called", flush=True)
        if mode == "quit":
            GLib.idle_add(loop.quit)


item = Item(bus, "/StatusNotifierItem")
name = dbus.service.BusName(NAME, bus, do_not_queue=True)
print("ready", flush=True)
GLib.timeout_add_seconds(30, loop.quit)
loop.run()

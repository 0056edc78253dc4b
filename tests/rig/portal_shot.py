#!/usr/bin/python3
# Asks the Screenshot portal for a non-interactive screenshot and prints the response
# code and the URI, one per line. Subscribes to Response before calling, on the same
# connection, since the portal sends the signal to the caller only.
import secrets
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
token = "rig" + secrets.token_hex(5)
sender = bus.get_unique_name()[1:].replace(".", "_")
path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
loop = GLib.MainLoop()
result = {}


def on_response(code, results):
    result["code"] = int(code)
    result["uri"] = str(results.get("uri", ""))
    loop.quit()


bus.add_signal_receiver(on_response, "Response", "org.freedesktop.portal.Request",
                        "org.freedesktop.portal.Desktop", path)
portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
portal.Screenshot("", {"handle_token": token, "interactive": False},
                  dbus_interface="org.freedesktop.portal.Screenshot")
GLib.timeout_add_seconds(int(sys.argv[1]) if len(sys.argv) > 1 else 10, loop.quit)
loop.run()
if "code" not in result:
    print("timeout", file=sys.stderr)
    sys.exit(2)
print(result["code"])
print(result["uri"])

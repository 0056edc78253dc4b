#!/usr/bin/python3
# A known picture for end-to-end tests on real desktops: a fullscreen GTK 3 window on one
# monitor, split into four solid quadrants (CSS backgrounds only, no drawing code).
#   quadrants.py MONITOR TL TR BL BR      colors as #RRGGBB
#   quadrants.py --wm-class NAME             a small plain window of that WM class instead
# Prints "mapped WxH" whenever its size changes, so a starter can wait for the fullscreen size.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(text):
    print(text, flush=True)


def quadrants(monitor, colors):
    css = "".join(f"#q{i} {{ background-color: {c}; }}" for i, c in enumerate(colors))
    provider = Gtk.CssProvider()
    provider.load_from_data(css.encode())
    Gtk.StyleContext.add_provider_for_screen(
        Gdk.Screen.get_default(), provider, Gtk.STYLE_PROVIDER_PRIORITY_USER)
    win = Gtk.Window(title=f"quadrants {monitor}")
    grid = Gtk.Grid(row_homogeneous=True, column_homogeneous=True)
    for i in range(4):
        box = Gtk.EventBox()
        box.set_name(f"q{i}")
        box.set_hexpand(True)
        box.set_vexpand(True)
        grid.attach(box, i % 2, i // 2, 1, 1)
    win.add(grid)
    win.fullscreen_on_monitor(Gdk.Screen.get_default(), monitor)
    return win


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--wm-class":
        win = Gtk.Window(title=args[1])
        win.set_wmclass(args[1], args[1])
        win.set_default_size(200, 100)
    elif len(args) == 5:
        win = quadrants(int(args[0]), args[1:])
    else:
        sys.exit("usage: quadrants.py MONITOR TL TR BL BR | --wm-class NAME")
    last = [None]

    def on_size(_w, alloc):
        size = (alloc.width, alloc.height)
        if size != last[0]:
            last[0] = size
            say(f"mapped {size[0]}x{size[1]}")

    win.connect("size-allocate", on_size)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()


main()

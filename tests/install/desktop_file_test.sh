#!/usr/bin/env bash
# cmake --install into prefixes whose paths hold what a desktop file's Exec=
# must quote (a blank, a tab, a double or single quote, a backquote, a dollar
# sign; CMake itself installs into no path with a backslash): GLib must load the installed zolt.desktop and give back the
# installed program's exact path as its executable.
set -euo pipefail
build="$1"
work="$(mktemp -d /tmp/zolt-install-XXXXXX)"
trap 'rm -rf --one-file-system "$work"' EXIT
# Debian's own python3 has the gi bindings; the one first on PATH may not.
PY=/usr/bin/python3

check() { # PREFIX
  local prefix="$1"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "cmake --install failed for: $prefix"; return 1; }
  "$PY" - "$prefix/share/applications/zolt.desktop" "$prefix/bin/zolt" <<'PY'
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
path, want = sys.argv[1], sys.argv[2]
try:
    info = Gio.DesktopAppInfo.new_from_filename(path)
except TypeError:  # the constructor returned nothing
    info = None
if info is None:
    sys.exit(f"GLib rejects {path}:\n" + open(path).read())
# GLib loads a file only when the program its Exec= names exists; a launch
# splits the command line the way g_shell_parse_argv does.
ok, argv = GLib.shell_parse_argv(info.get_commandline())
got = argv[0] if ok else None
if got != want:
    sys.exit(f"GLib reads the executable as {got!r}, not {want!r}:\n" + open(path).read())
PY
}

failed=0
for name in 'plain' 'with space' 'with "quote" and space' 'a`b$c;d' 'tab	and'"'"'single'; do
  check "$work/$name" || failed=1
done
exit $failed

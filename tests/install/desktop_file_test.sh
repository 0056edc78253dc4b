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

# A % in the program's path can be written in no Exec= that both the desktop
# file rules (which want it as %%) and GLib (which then looks for a program
# named with the %%) accept: such a prefix is refused before anything is
# installed, with a line that says why.
refused() { # PREFIX
  local prefix="$1"
  if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    echo "cmake --install accepted a prefix holding %: $prefix"
    if [ -f "$prefix/share/applications/zolt.desktop" ]; then
      "$PY" - "$prefix/share/applications/zolt.desktop" <<'PY' || true
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
try:
    info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
except TypeError:
    info = None
print("GLib " + ("loads" if info else "rejects") + " it:\n" + open(sys.argv[1]).read())
PY
    fi
    return 1
  fi
  local want="zolt cannot be installed under a path holding %: $prefix/bin/zolt"
  grep -qF -- "$want" "$work/install.log" ||
    { cat "$work/install.log"; echo "no line saying: $want"; return 1; }
  if [ -e "$prefix" ]; then
    echo "installed something under $prefix:"; find "$prefix"; return 1
  fi
}

failed=0
for name in 'plain' 'with space' 'with "quote" and space' 'a`b$c;d' 'tab	and'"'"'single'; do
  check "$work/$name" || failed=1
done
for name in '100%' 'a%b' '%%' 'with space and %'; do
  refused "$work/$name" || failed=1
done
exit $failed

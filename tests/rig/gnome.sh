#!/usr/bin/env bash
# A real GNOME desktop for end-to-end tests: gnome-shell headless (one 1920x1080 virtual
# monitor, no Xwayland) on a private session bus, with the Screenshot portal stack
# D-Bus activated, a fullscreen window of four known colors, and mutter's remote-desktop
# input (tests/tools/mutter_input, started by the tests). With ZOLT_RIG_SHELL=mutter
# (tests/rig/mutter.sh) plain mutter runs instead of gnome-shell, in DIR build/mutter.
#
#   gnome.sh start [DIR]            start everything, write DIR/env, return when ready
#   gnome.sh stop  [DIR]            stop everything (also cleans up after a killed run)
#   gnome.sh exec  [DIR] -- CMD...  run CMD with the desktop's environment
#   gnome.sh grant|deny|forget [DIR]  the screenshot permission of unsandboxed apps in
#                                   the permission store: yes, no, or none (the dialog)
#
# DIR defaults to $ZOLT_BUILD_DIR/gnome (or /mutter), else <source>/build/gnome (or /mutter). DIR/env holds KEY=VALUE
# lines: XDG_RUNTIME_DIR, HOME, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# DBUS_SYSTEM_BUS_ADDRESS, XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE, GNOME_SIZE (WxH) and
# GNOME_QUADRANTS (the window's colors: top-left top-right bottom-left bottom-right) and
# GNOME_SHELL_KIND (gnome-shell or mutter).
#
# gnome-shell needs a system bus (its login manager code gives up the UI start without
# one): a second private bus stands in. The session bus activates only the services the
# desktop needs here, from a folder of its own (no document portal: it mounts FUSE).
# Daemons are children of a keeper that reaps them until `stop` (PID 1 here reaps no
# orphans); activated services are found through the bus and stopped by pid.
set -euo pipefail

W=1920 H=1080
SHELL_KIND="${ZOLT_RIG_SHELL:-gnome-shell}"
QUADRANTS='#336699 #CC5500 #22AA44 #AA2288'
SYS_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
READY_TIMEOUT_S=60
# Read by common.sh: a stopped daemon gets 3 s between SIGTERM and SIGKILL, and what
# clean_stale finds in the rig folder.
# shellcheck disable=SC2034
STOP_PID_TRIES=300 STALE_KEEPER_TRIES=1500 RUNDIRS_FILE=rundir RUN_PREFIX=/run/zolt-gnome. RIG_FILES=(env)
SERVICES=(ca.desrt.dconf org.freedesktop.impl.portal.PermissionStore org.freedesktop.portal.Desktop
  org.freedesktop.impl.portal.desktop.gnome org.freedesktop.impl.portal.desktop.gtk)

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src_root="$(cd "$here/../.." && pwd)"

die() { echo "gnome rig: $*" >&2; exit 1; }
# shellcheck source=common.sh
. "$here/common.sh"

dir_from() {
  local d="${1:-}"
  [[ -n "$d" ]] || d="${ZOLT_BUILD_DIR:-$src_root/build}/$([[ $SHELL_KIND == mutter ]] && echo mutter || echo gnome)"
  mkdir -p "$d"
  (cd "$d" && pwd -P)
}

# Runs CMD with the desktop's environment from DIR/env (or the keeper's own).
with_env() {
  local dir="$1" vars=() line
  shift
  while IFS= read -r line; do [[ "$line" == *=* ]] && vars+=("$line"); done <"$dir/env"
  env -i "PATH=$SYS_PATH" LANG=C.UTF-8 "${vars[@]}" "$@"
}

# Every process on the session bus at ADDRESS, by pid (activated services included).
bus_pids() {
  local addr="$1" n
  for n in $(env -i "PATH=$SYS_PATH" DBUS_SESSION_BUS_ADDRESS="$addr" timeout 5 gdbus call --session \
    --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':[0-9.]*'" | tr -d "'"); do
    env -i "PATH=$SYS_PATH" DBUS_SESSION_BUS_ADDRESS="$addr" timeout 5 gdbus call --session \
      --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null |
      sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
  done | sort -u
}

permission() { # DIR yes|no|forget
  local dir="$1" call=(gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore
    --object-path /org/freedesktop/impl/portal/PermissionStore)
  [[ -f "$dir/env" ]] || die "not running: tests/rig/gnome.sh start"
  case "$2" in
  forget)
    with_env "$dir" timeout 10 "${call[@]}" \
      --method org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot "" \
      >/dev/null 2>&1 || true ;;
  *)
    with_env "$dir" timeout 10 "${call[@]}" \
      --method org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot "" \
      "['$2']" >/dev/null ;;
  esac
}

# ---- keeper: parent of every daemon --------------------------------------------------------

keeper() {
  local dir="$1" run="" pids=() starts=() stopping=0
  local log="$dir/log"
  teardown() {
    ((stopping)) && return
    stopping=1
    local i p
    # Services the bus activated are the bus daemon's children: stopped first, by pid.
    if [[ -n "$run" && -S "$run/bus" ]]; then
      for p in $(bus_pids "unix:path=$run/bus"); do
        local known=0
        for i in "${pids[@]}"; do [[ "$i" == "$p" ]] && known=1; done
        ((known)) || stop_pid "$p"
      done
    fi
    stop_recorded
    wait 2>/dev/null || true
    [[ -n "$run" && -d "$run" ]] && rm -rf --one-file-system "$run"
    rm -f "$dir/pids" "$dir/env" "$dir/ready" "$dir/keeper" "$dir/rundir"
  }
  keeper_begin "gnome rig"
  wait_for() { # SECONDS DESC CMD...
    local s="$1"
    shift
    poll_until $((s * 20)) 0.05 "$@"
  }

  # Short runtime folder: socket paths must stay under 108 bytes.
  run="$(mktemp -d /run/zolt-gnome.XXXXXXXX)"
  echo "$run" >"$dir/rundir"
  chmod 0700 "$run"
  rm -rf "$dir/home" "$dir/services"
  mkdir -p "$dir/home" "$dir/services"
  local s
  for s in "${SERVICES[@]}"; do
    cp "/usr/share/dbus-1/services/$s.service" "$dir/services/" || fail "no D-Bus service file for $s"
  done
  local bus="unix:path=$run/bus" sysbus="unix:path=$run/sysbus"
  write_bus_conf "$dir/bus.conf" "$run/bus" session "$dir/services"
  write_bus_conf "$dir/sysbus.conf" "$run/sysbus" system
  local base=(env -i "PATH=$SYS_PATH" LANG=C.UTF-8 "HOME=$dir/home" "XDG_RUNTIME_DIR=$run")
  "${base[@]}" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile </dev/null \
    >"$log/bus.log" 2>&1 &
  record $!
  "${base[@]}" dbus-daemon --config-file="$dir/sysbus.conf" --nofork --nopidfile </dev/null \
    >"$log/sysbus.log" 2>&1 &
  record $!
  wait_for 10 "session bus" test -S "$run/bus"
  wait_for 10 "system bus" test -S "$run/sysbus"

  cat >"$dir/env.tmp" <<EOF
GNOME_DIR=$dir
XDG_RUNTIME_DIR=$run
HOME=$dir/home
WAYLAND_DISPLAY=wayland-gnome
DBUS_SESSION_BUS_ADDRESS=$bus
DBUS_SYSTEM_BUS_ADDRESS=$sysbus
XDG_CURRENT_DESKTOP=GNOME
XDG_SESSION_TYPE=wayland
GNOME_SIZE=${W}x${H}
GNOME_QUADRANTS=$QUADRANTS
GNOME_SHELL_KIND=$SHELL_KIND
EOF
  mv "$dir/env.tmp" "$dir/env"
  with_env "$dir" dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP \
    XDG_SESSION_TYPE HOME XDG_RUNTIME_DIR DBUS_SYSTEM_BUS_ADDRESS >>"$log/bus.log" 2>&1 ||
    fail "cannot set the activation environment"
  # A desktop that never locks, blanks or animates while the tests run.
  local key
  for key in "org.gnome.desktop.session idle-delay 0" "org.gnome.desktop.screensaver lock-enabled false" \
    "org.gnome.desktop.interface enable-animations false"; do
    # shellcheck disable=SC2086
    with_env "$dir" gsettings set $key >>"$log/gsettings.log" 2>&1 || fail "gsettings set $key failed"
  done

  local shell=(gnome-shell) ready=org.gnome.Shell.Screenshot
  [[ "$SHELL_KIND" == mutter ]] && shell=(mutter) ready=org.gnome.Mutter.RemoteDesktop
  with_env "$dir" "${shell[@]}" --headless --wayland --no-x11 --virtual-monitor "${W}x${H}" \
    --wayland-display wayland-gnome </dev/null >"$log/shell.log" 2>&1 &
  record $!
  has_name() {
    with_env "$dir" timeout 5 gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "$1" | grep -q true
  }
  wait_for "$READY_TIMEOUT_S" "$SHELL_KIND" has_name "$ready"
  wait_for 10 "the Wayland socket" test -S "$run/wayland-gnome"

  # The shell starts in its overview (and may open it again while it starts).
  overview_closed() {
    local get=(timeout 5 gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell
      --method org.freedesktop.DBus.Properties)
    with_env "$dir" "${get[@]}.Set" org.gnome.Shell OverviewActive "<false>" || return 1
    nap 0.5
    with_env "$dir" "${get[@]}.Get" org.gnome.Shell OverviewActive | grep -q false
  }
  [[ "$SHELL_KIND" == mutter ]] || wait_for 30 "the overview to close" overview_closed

  local quad="${ZOLT_BUILD_DIR:-$(dirname "$dir")}/tools/quadrant_window"
  [[ -x "$quad" ]] || fail "no $quad (build the tests first)"
  with_env "$dir" "$quad" </dev/null >"$log/quadrants.log" 2>&1 &
  record $!
  wait_for 30 "the quadrant window" grep -q "^shown ${W}x${H}\$" "$log/quadrants.log"

  wait_for 20 "the permission store" permission "$dir" yes
  wait_for 20 "the screenshot portal" with_env "$dir" timeout 5 gdbus call --session \
    --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Screenshot version
  keeper_watch "$dir"
}

# ---- commands --------------------------------------------------------------------------------

cmd_start() {
  local dir
  dir="$(dir_from "${1:-}")"
  start_keeper "${BASH_SOURCE[0]}" "$dir" "gnome rig" $((READY_TIMEOUT_S + 60)) 0
}

case "${1:-}" in
start) shift; cmd_start "$@" ;;
stop) shift; d="$(dir_from "${1:-}")"; clean_stale "$d"; echo "gnome rig: stopped $d" ;;
exec)
  shift
  d=""
  if [[ "${1:-}" != "--" && $# -gt 0 ]]; then d="$1"; shift; fi
  [[ "${1:-}" == "--" ]] && shift
  d="$(dir_from "$d")"
  [[ -f "$d/env" ]] || die "not running: tests/rig/gnome.sh start"
  with_env "$d" "$@" ;;
grant | deny | forget)
  c="$1"
  shift
  d="$(dir_from "${1:-}")"
  case "$c" in grant) permission "$d" yes ;; deny) permission "$d" no ;; forget) permission "$d" forget ;; esac ;;
_keeper) shift; keeper "$@" ;;
*) die "usage: gnome.sh start|stop|grant|deny|forget [DIR] | exec [DIR] -- CMD..." ;;
esac

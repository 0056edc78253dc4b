#!/usr/bin/env bash
# Real KWin (Plasma 5.27) for end-to-end tests, beside the sway rig of rig.sh:
# zolt installed from a build folder into a prefix of the rig's own (its name
# holds a blank, a single quote and parentheses, which Exec= must quote), and three
# desktops, each with its own session bus, runtime folder and home:
#
#   wl1  kwin_wayland, scale 1, two outputs of 1280x720 side by side
#   wl2  kwin_wayland, scale 2, one output of 1920x1080 logical (3840x2160 pixels)
#   x11  kwin_x11 on Xvfb, 1920x1080
#
# Each output shows a fullscreen window of four solid quadrants (tests/tools/quadrants.py).
#
#   kde.sh start BUILD [KDEDIR]          install BUILD into KDEDIR/"pre fix's (kde)", start, return when ready
#   kde.sh stop  [KDEDIR]                stop everything (also after a killed run)
#   kde.sh exec  DESK [KDEDIR] -- CMD..  run CMD with desktop DESK's environment
#
# KDEDIR defaults to BUILD/kde (stop and exec: $ZOLT_KDE_DIR, else <source>/build/kde).
# KDEDIR/DESK.env holds KEY=VALUE lines: XDG_RUNTIME_DIR, HOME, DBUS_SESSION_BUS_ADDRESS,
# WAYLAND_DISPLAY or DISPLAY, XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE, KDE_DESK, KDE_ZOLT
# (the installed program), KDE_PREFIX, KDE_INPUT (the input driver: build/tools/kwin_input
# on Wayland, xdotool on X11), KDE_KWIN_LOG, KDE_SCALE, KDE_OUTPUTS (the count) and per
# output KDE_OUTPUTn_GEOMETRY (logical WxH+X+Y) and KDE_OUTPUTn_COLORS (TL TR BL BR).
#
# Facts this relies on (Debian 12, KWin 5.27.5, root, no GPU):
# - /usr/bin/kwin_wayland carries the file capability cap_sys_resource, outside this
#   container's bounding set, so exec fails; a copy drops it, and must still be named
#   kwin_wayland (KWin's Qt platform plugin refuses an executable of another name).
# - --no-lockscreen: else KWin locks the idle session and its screenshot service stops.
# - KWin matches a quoted Exec= path holding blanks, single quotes or parentheses, but
#   none holding a double quote (written in double quotes, in single quotes or with
#   backslashes), $, ` or \ (in double quotes, as desktop entries write them): the
#   prefix holds only the first kind.
# - KWin's screenshot service answers programs named by a desktop file with
#   X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2 in its XDG data folders:
#   the installed prefix's share folder is put in KWin's XDG_DATA_DIRS, and nothing else
#   names zolt. Its fake input is offered only to programs whose desktop file lists
#   X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input: the test driver gets one.
# - Everything is a child of a keeper process that stays until `stop`, because PID 1
#   here does not reap orphans.
set -euo pipefail

SYS_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
READY_TIMEOUT_S=90
# What clean_stale (common.sh) finds in the rig folder.
# shellcheck disable=SC2034
STALE_KEEPER_TRIES=1500 RUNDIRS_FILE=rundirs RUN_PREFIX=/run/zolt-kde- RIG_FILES=('*.env')
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src_root="$(cd "$here/../.." && pwd)"
# Debian's own python3 has the gi bindings; the one first on PATH may not.
PY=/usr/bin/python3

die() { echo "kde: $*" >&2; exit 1; }
# shellcheck source=common.sh
. "$here/common.sh"

dir_for() {
  local d="${1:-}"
  if [[ -z "$d" ]]; then
    if [[ -n "${ZOLT_KDE_DIR:-}" ]]; then d="$ZOLT_KDE_DIR"; else d="$src_root/build/kde"; fi
  fi
  mkdir -p "$d"
  (cd "$d" && pwd -P)
}

# ---- keeper: parent of every process of the desktops ----------------------------------------

keeper() {
  local dir="$1" build="$2"
  local pids=() starts=() runs=() stopping=0
  teardown() {
    ((stopping)) && return
    stopping=1
    stop_recorded
    wait 2>/dev/null || true
    local r
    for r in "${runs[@]}"; do [[ -d "$r" ]] && rm -rf --one-file-system "$r"; done
    rm -f "$dir/pids" "$dir"/*.env "$dir/ready" "$dir/keeper" "$dir/rundirs"
  }
  keeper_begin "kde"
  wait_for() { poll_until $((READY_TIMEOUT_S * 20)) 0.05 "$@"; } # DESC CMD...

  local log="$dir/log" prefix="$dir/pre fix's (kde)"
  mkdir -p "$log" "$dir/bin"
  # The program as a user installs it; nothing else names it to KWin.
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >"$log/install.log" 2>&1 || fail "cmake --install failed"
  [[ -x "$prefix/bin/zolt" && -f "$prefix/share/applications/zolt.desktop" ]] ||
    fail "the install lacks bin/zolt or share/applications/zolt.desktop"
  cp /usr/bin/kwin_wayland "$dir/bin/kwin_wayland"
  local input="$build/tools/kwin_input"
  [[ -x "$input" ]] || fail "$input is not built"

  local desk
  declare -A envs=()
  start_desk() { # DESK: bus, runtime folder and home; sets desk_env
    desk="$1"
    local run home
    run="$(mktemp -d "/run/zolt-kde-$desk.XXXXXX")"
    desk_run="$run"
    runs+=("$run")
    echo "$run" >>"$dir/rundirs"
    chmod 0700 "$run"
    home="$dir/home-$desk"
    rm -rf "$home"
    mkdir -p "$home/.local/share/applications" "$home/.config"
    write_bus_conf "$dir/bus-$desk.conf" "$run/bus"
    env -i "PATH=$SYS_PATH" dbus-daemon --config-file="$dir/bus-$desk.conf" --nofork --nopidfile \
      </dev/null >"$log/$desk-dbus.log" 2>&1 &
    record $!
    desk_env=(env -i "PATH=$SYS_PATH" "HOME=$home" "XDG_RUNTIME_DIR=$run" LANG=C.UTF-8
      "DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus" XDG_CURRENT_DESKTOP=KDE
      "XDG_DATA_DIRS=$prefix/share:/usr/local/share:/usr/share"
      "XDG_CONFIG_HOME=$home/.config" "XDG_CACHE_HOME=$home/.cache")
    envs[$desk]="XDG_RUNTIME_DIR=$run
HOME=$home
DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus
XDG_CURRENT_DESKTOP=KDE
KDE_DESK=$desk
KDE_ZOLT=$prefix/bin/zolt
KDE_PREFIX=$prefix
KDE_KWIN_LOG=$log/$desk-kwin.log
"
  }
  has_name() { # DESK-ENV... NAME
    local name="${*: -1}"
    "${@:1:$#-1}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$name" | grep -q true
  }
  # Quadrant colors per output: every channel differs between neighbours.
  local colors1="#336699 #CC5500 #22AA44 #AA2288" colors2="#1E90C8 #E0C020 #602080 #10D0A0"

  # -- wl1 and wl2: kwin_wayland
  local desk_run=""
  start_wayland() { # DESK SCALE OUTPUTS W H
    local d="$1" scale="$2" n="$3" w="$4" h="$5"
    start_desk "$d"
    local -a e=("${desk_env[@]}" XDG_SESSION_TYPE=wayland "WAYLAND_DISPLAY=wayland-$d")
    # The input driver's desktop file; zolt gets none here.
    printf '[Desktop Entry]\nType=Application\nName=kwin_input (test)\nExec=%s\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n' \
      "$input" >"$dir/home-$d/.local/share/applications/kwin-input-test.desktop"
    "${e[@]}" QT_LOGGING_RULES="kwin_scripting.debug=true" "$dir/bin/kwin_wayland" --virtual \
      --no-lockscreen --width "$w" --height "$h" --scale "$scale" --output-count "$n" \
      --socket "wayland-$d" </dev/null >"$log/$d-kwin.log" 2>&1 &
    record $!
    local geo="" i
    for ((i = 1; i <= n; i++)); do
      geo+="KDE_OUTPUT${i}_GEOMETRY=${w}x${h}+$(((i - 1) * w))+0
"
    done
    envs[$d]+="WAYLAND_DISPLAY=wayland-$d
XDG_SESSION_TYPE=wayland
KDE_INPUT=$input
KDE_SCALE=$scale
KDE_OUTPUTS=$n
${geo}KDE_OUTPUT1_COLORS=$colors1
KDE_OUTPUT2_COLORS=$colors2
"
    eval "env_$d=(\"\${e[@]}\")"
  }
  # E=(the environment prefix of desktop $1)
  use() { eval 'E=("${env_'"$1"'[@]}")'; }
  start_wayland wl1 1 2 1280 720
  start_wayland wl2 2 1 1920 1080

  # -- x11: kwin_x11 on Xvfb
  start_desk x11
  local -a xe=("${desk_env[@]}" XDG_SESSION_TYPE=x11 KDE_FULL_SESSION=true)
  local x_run="$desk_run"
  : >"$dir/x11.display"
  "${xe[@]}" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$dir/x11.display" </dev/null >"$log/x11-xvfb.log" 2>&1 &
  record $!

  local d E=()
  for d in wl1 wl2; do
    use "$d"
    wait_for "$d KWin" has_name "${E[@]}" org.kde.KWin.ScreenShot2
  done
  has_line() { local l; read -r l <"$1"; }
  wait_for "Xvfb" has_line "$dir/x11.display"
  local display
  read -r display <"$dir/x11.display"
  xe+=("DISPLAY=:$display")
  wait_for "x11 bus" test -S "$x_run/bus"
  "${xe[@]}" QT_LOGGING_RULES="kwin_scripting.debug=true" kwin_x11 </dev/null >"$log/x11-kwin.log" 2>&1 &
  record $!
  envs[x11]+="DISPLAY=:$display
XDG_SESSION_TYPE=x11
KDE_INPUT=xdotool
KDE_SCALE=1
KDE_OUTPUTS=1
KDE_OUTPUT1_GEOMETRY=1920x1080+0+0
KDE_OUTPUT1_COLORS=$colors1
"

  # The quadrant windows, one per output.
  for d in wl1 wl2; do
    use "$d"
    "${E[@]}" GDK_BACKEND=wayland "$PY" "$src_root/tests/tools/quadrants.py" 0 $colors1 \
      </dev/null >"$log/$d-quadrants1.log" 2>&1 &
    record $!
  done
  use wl1
  "${E[@]}" GDK_BACKEND=wayland "$PY" "$src_root/tests/tools/quadrants.py" 1 $colors2 \
    </dev/null >"$log/wl1-quadrants2.log" 2>&1 &
  record $!
  wait_for "x11 KWin" has_name "${xe[@]}" org.kde.KWin
  "${xe[@]}" GDK_BACKEND=x11 "$PY" "$src_root/tests/tools/quadrants.py" 0 $colors1 \
    </dev/null >"$log/x11-quadrants1.log" 2>&1 &
  record $!
  wait_for "wl1 quadrants on output 1" grep -q "mapped 1280x720" "$log/wl1-quadrants1.log"
  wait_for "wl1 quadrants on output 2" grep -q "mapped 1280x720" "$log/wl1-quadrants2.log"
  wait_for "wl2 quadrants" grep -q "mapped 1920x1080" "$log/wl2-quadrants1.log"
  wait_for "x11 quadrants" grep -q "mapped 1920x1080" "$log/x11-quadrants1.log"

  for d in wl1 wl2 x11; do
    printf '%s' "${envs[$d]}" >"$dir/$d.env.tmp"
    mv "$dir/$d.env.tmp" "$dir/$d.env"
  done
  keeper_watch "$dir"
}

# ---- commands --------------------------------------------------------------------------------

cmd_start() {
  local build="${1:-}"
  [[ -n "$build" && -d "$build" ]] || die "usage: kde.sh start BUILD [KDEDIR]"
  build="$(cd "$build" && pwd -P)"
  local dir
  dir="$(dir_for "${2:-$build/kde}")"
  start_keeper "${BASH_SOURCE[0]}" "$dir" kde $((READY_TIMEOUT_S + 30)) 1 "$build"
}

cmd_stop() {
  local dir
  dir="$(dir_for "${1:-}")"
  clean_stale "$dir"
  echo "kde: stopped $dir"
}

cmd_exec() {
  local desk="${1:-}"
  shift || true
  local d=""
  if [[ "${1:-}" != "--" && $# -gt 0 ]]; then d="$1"; shift; fi
  [[ "${1:-}" == "--" ]] && shift
  (($#)) || die "usage: kde.sh exec DESK [KDEDIR] -- CMD..."
  local dir
  dir="$(dir_for "$d")"
  [[ -f "$dir/$desk.env" ]] || die "desktop $desk not running: tests/rig/kde.sh start BUILD"
  local vars=() line
  while IFS= read -r line; do
    [[ "$line" == *=* ]] && vars+=("$line")
  done <"$dir/$desk.env"
  exec env -u DISPLAY -u WAYLAND_DISPLAY "${vars[@]}" "$@"
}

case "${1:-}" in
start) shift; cmd_start "$@" ;;
stop) shift; cmd_stop "$@" ;;
exec) shift; cmd_exec "$@" ;;
_keeper) shift; keeper "$@" ;;
*) die "usage: kde.sh start BUILD [KDEDIR] | stop [KDEDIR] | exec DESK [KDEDIR] -- CMD..." ;;
esac

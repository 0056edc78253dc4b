#!/usr/bin/env bash
# Headless desktop for end-to-end tests: a private session bus, sway headless with two
# solid-colored outputs, the Screenshot portal stack in a private /tmp, and two Xvfb servers.
#
#   rig.sh start [RIGDIR]            start everything, write RIGDIR/env, return when ready
#   rig.sh stop  [RIGDIR]            stop everything (also cleans up after a killed run)
#   rig.sh env   [RIGDIR]            print the env file (KEY=VALUE lines)
#   rig.sh exec  [RIGDIR] -- CMD...  run CMD with the rig's environment inside its mount
#                                    namespace (the private /tmp the portal writes into)
#
# RIGDIR/env holds KEY=VALUE lines: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, SWAYSOCK,
# DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP, DISPLAY (Xvfb 3200x1080x24, monitors LEFT
# and RIGHT), DISPLAY16 (Xvfb at depth 16), RIG_NS_PID and RIG_EXEC (the mount namespace
# and a command prefix that enters it), RIG_OUTPUTn_NAME/_GEOMETRY (WxH+X+Y)/_COLOR (#RRGGBB)
# for the sway outputs 1 and 2, RIG_X_SIZE, RIG_X_LEFT_/RIG_X_RIGHT_GEOMETRY and _COLOR.
#
# RIGDIR defaults to $ZOLT_RIG_DIR, else $ZOLT_BUILD_DIR/rig, else <source>/build/rig.
# Several rigs run side by side: every socket, display and bus lives under a folder of
# the rig's own, and X display numbers are picked by the servers (-displayfd).
#
# The daemons are children of a keeper process that stays alive until `stop`, because
# PID 1 on these machines does not reap orphans.
set -euo pipefail

RIG_USER=zolt-rig
OUT1_NAME=HEADLESS-1 OUT1_W=1920 OUT1_H=1080 OUT1_X=0 OUT1_Y=0 OUT1_COLOR='#336699'
OUT2_NAME=HEADLESS-2 OUT2_W=1280 OUT2_H=720 OUT2_X=1920 OUT2_Y=0 OUT2_COLOR='#CC5500'
X_W=3200 X_H=1080
X_LEFT_W=1920 X_LEFT_H=1080 X_LEFT_X=0 X_LEFT_Y=0 X_LEFT_COLOR='#22AA44'
X_RIGHT_W=1280 X_RIGHT_H=720 X_RIGHT_X=1920 X_RIGHT_Y=0 X_RIGHT_COLOR='#AA2288'
SYS_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
READY_TIMEOUT_S=15
# What clean_stale (common.sh) finds in the rig folder.
# shellcheck disable=SC2034
STALE_KEEPER_TRIES=1000 RUNDIRS_FILE=rundir RUN_PREFIX=/run/zolt-rig. RIG_FILES=(env ns.ready)

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src_root="$(cd "$here/../.." && pwd)"
# shellcheck source=common.sh
. "$here/common.sh"

die() { echo "rig: $*" >&2; exit 1; }

rig_dir_from() {
  local d="${1:-}"
  if [[ -z "$d" ]]; then
    if [[ -n "${ZOLT_RIG_DIR:-}" ]]; then d="$ZOLT_RIG_DIR"
    elif [[ -n "${ZOLT_BUILD_DIR:-}" ]]; then d="$ZOLT_BUILD_DIR/rig"
    else d="$src_root/build/rig"; fi
  fi
  mkdir -p "$d"
  (cd "$d" && pwd -P)
}

ensure_user() {
  local i
  for ((i = 0; i < 20; i++)); do
    id -u "$RIG_USER" >/dev/null 2>&1 && return 0
    # Two rigs starting at once race here; the loser finds the user on the next round.
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$RIG_USER" >/dev/null 2>&1 || sleep 0.1
  done
  id -u "$RIG_USER" >/dev/null 2>&1 || die "cannot create user $RIG_USER"
}

# ---- keeper: runs in the background, parent of every daemon -------------------------------

keeper() {
  local dir="$1"
  local pids=() starts=()
  local run="" stopping=0

  teardown() {
    ((stopping)) && return
    stopping=1
    stop_recorded
    # Reap anything else that ended up ours (swaybg is sway's child and goes with it).
    wait 2>/dev/null || true
    [[ -n "$run" && -d "$run" ]] && rm -rf --one-file-system "$run"
    local owner=""
    { read -r owner _ <"$dir/keeper"; } 2>/dev/null || true
    if [[ -z "$owner" || "$owner" == "$$" ]]; then
      rm -f "$dir/pids" "$dir/env" "$dir/ready" "$dir/keeper" "$dir/rundir" "$dir/ns.ready"
    fi
  }
  keeper_begin "rig"
  wait_for() { poll_until $((READY_TIMEOUT_S * 100)) 0.01 "$@"; } # DESC CMD...

  ensure_user
  local uid gid
  uid="$(id -u "$RIG_USER")"
  gid="$(id -g "$RIG_USER")"

  # Short runtime folder: sockets need paths under 108 bytes, which a deep build folder breaks.
  run="$(mktemp -d /run/zolt-rig.XXXXXXXX)"
  echo "$run" >"$dir/rundir"
  chown "$uid:$gid" "$run"
  chmod 0700 "$run"
  mkdir -p "$dir/log" "$dir/portals"
  local log="$dir/log"

  local env_base=(env -i "PATH=$SYS_PATH" "HOME=$run" "XDG_RUNTIME_DIR=$run" LANG=C.UTF-8)

  # Mount namespace with a private /tmp: the wlr portal backend writes the fixed path
  # /tmp/out.png, so each rig needs a /tmp of its own. A rig folder (and so the checkout
  # and build it sits in) that lives under /tmp is carried over: bound aside inside the
  # new namespace before the tmpfs covers /tmp, then moved back to its own path.
  local tmp_keep=""
  if [[ "$dir" == /tmp/* ]]; then
    tmp_keep="${dir#/tmp/}"
    tmp_keep="/tmp/${tmp_keep%%/*}"
  fi
  mkdir -p "$run/keep"
  unshare --mount --propagation private -- sh -c '
    if [ -n "$1" ]; then mount --bind "$1" "$2" || exit 1; fi
    mount -t tmpfs -o mode=1777 zolt-rig-tmp /tmp || exit 1
    if [ -n "$1" ]; then mkdir -p "$1" && mount --move "$2" "$1" || exit 1; fi
    : >"$3/ns.ready"
    exec sleep infinity' sh "$tmp_keep" "$run/keep" "$dir" </dev/null >"$log/ns.log" 2>&1 &
  local ns=$!
  record "$ns"
  local nsenter=(nsenter -t "$ns" -m --)

  # Private session bus: no service folders, so nothing is activated behind our back.
  write_bus_conf "$dir/bus.conf" "$run/bus"
  "${env_base[@]}" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
    </dev/null >"$log/dbus.log" 2>&1 &
  record $!
  local bus="unix:path=$run/bus"

  # Xvfb: two monitors on one 3200x1080 screen, and a depth-16 server.
  : >"$dir/xvfb.display"
  : >"$dir/xvfb16.display"
  "${env_base[@]}" Xvfb -displayfd 3 -screen 0 "${X_W}x${X_H}x24" -nolisten tcp -noreset \
    3>"$dir/xvfb.display" </dev/null >"$log/xvfb.log" 2>&1 &
  record $!
  "${env_base[@]}" Xvfb -displayfd 3 -screen 0 640x480x16 -nolisten tcp -noreset \
    3>"$dir/xvfb16.display" </dev/null >"$log/xvfb16.log" 2>&1 &
  record $!

  # sway refuses to run as root: it runs as the rig's system user.
  cat >"$run/sway.conf" <<EOF
xwayland disable
output $OUT1_NAME resolution ${OUT1_W}x${OUT1_H} position $OUT1_X $OUT1_Y bg $OUT1_COLOR solid_color
output $OUT2_NAME resolution ${OUT2_W}x${OUT2_H} position $OUT2_X $OUT2_Y bg $OUT2_COLOR solid_color
seat seat0 hide_cursor 100
EOF
  chown "$uid:$gid" "$run/sway.conf"
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- "${env_base[@]}" \
    WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$run/sway.conf" </dev/null >"$log/sway.log" 2>&1 &
  record $!

  # pipewire needs only the runtime folder; the wlr portal backend exits without it.
  local desk_env=("${env_base[@]}" "DBUS_SESSION_BUS_ADDRESS=$bus" XDG_CURRENT_DESKTOP=sway
    XDG_SESSION_TYPE=wayland)
  wait_for "mount namespace" test -e "$dir/ns.ready"
  "${nsenter[@]}" "${desk_env[@]}" pipewire </dev/null >"$log/pipewire.log" 2>&1 &
  record $!

  wait_for "sway" compgen -G "$run/sway-ipc.*.sock"
  local swaysock wl=""
  swaysock="$(compgen -G "$run/sway-ipc.*.sock")"
  swaysock="${swaysock%%$'\n'*}"
  local f
  for f in "$run"/wayland-*; do [[ "$f" == *.lock ]] || wl="${f##*/}"; done
  [[ -n "$wl" ]] || fail "no wayland socket"
  desk_env+=("WAYLAND_DISPLAY=$wl")

  # Screenshot portal: the wlr backend, the gtk backend for the Access interface only, then
  # the frontend, which picks its backends from the portal files it finds at its start.
  wait_for "pipewire" test -S "$run/pipewire-0"
  "${nsenter[@]}" "${desk_env[@]}" /usr/libexec/xdg-desktop-portal-wlr -l WARN \
    </dev/null >"$log/portal-wlr.log" 2>&1 &
  record $!
  "${nsenter[@]}" "${desk_env[@]}" GDK_BACKEND=wayland /usr/libexec/xdg-desktop-portal-gtk \
    </dev/null >"$log/portal-gtk.log" 2>&1 &
  record $!
  cp /usr/share/xdg-desktop-portal/portals/wlr.portal "$dir/portals/wlr.portal"
  cat >"$dir/portals/gtk-access.portal" <<EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.gtk
Interfaces=org.freedesktop.impl.portal.Access;
UseIn=sway
EOF

  # While those start: the X root colors and monitors.
  has_line() { local l; read -r l <"$1"; } # fails until the number's newline is there
  wait_for "Xvfb" has_line "$dir/xvfb.display"
  wait_for "Xvfb (depth 16)" has_line "$dir/xvfb16.display"
  local display display16
  read -r display <"$dir/xvfb.display"
  read -r display16 <"$dir/xvfb16.display"
  display=":$display" display16=":$display16"
  # Left monitor one color, the rest another: an XBM one row high tiles down the root.
  {
    echo "#define split_width $X_W"
    echo "#define split_height 1"
    echo "static unsigned char split_bits[] = {"
    local b out=""
    for ((b = 0; b < X_W / 8; b++)); do
      if ((b * 8 < X_LEFT_W)); then out+="0x00,"; else out+="0xff,"; fi
    done
    echo "${out%,} };"
  } >"$dir/split.xbm"
  "${env_base[@]}" DISPLAY="$display" xsetroot -bitmap "$dir/split.xbm" \
    -fg "$X_RIGHT_COLOR" -bg "$X_LEFT_COLOR" >>"$log/xvfb.log" 2>&1 || fail "xsetroot failed"
  "${env_base[@]}" DISPLAY="$display" xrandr --setmonitor LEFT \
    "$X_LEFT_W/508x$X_LEFT_H/286+$X_LEFT_X+$X_LEFT_Y" screen \
    --setmonitor RIGHT "$X_RIGHT_W/339x$X_RIGHT_H/190+$X_RIGHT_X+$X_RIGHT_Y" none \
    >>"$log/xvfb.log" 2>&1 || fail "xrandr --setmonitor failed"

  has_name() {
    "${desk_env[@]}" gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "$1" |
      grep -q true
  }
  wait_for "portal wlr backend" has_name org.freedesktop.impl.portal.desktop.wlr
  wait_for "portal gtk backend" has_name org.freedesktop.impl.portal.desktop.gtk
  "${nsenter[@]}" "${desk_env[@]}" XDG_DESKTOP_PORTAL_DIR="$dir/portals" \
    /usr/libexec/xdg-desktop-portal -r </dev/null >"$log/portal.log" 2>&1 &
  record $!

  # Both backgrounds on screen (swaybg draws them a little after sway starts).
  pixel_is() { # X Y RRGGBB
    [[ "$("${desk_env[@]}" grim -g "$1,$2 1x1" -t ppm - | tail -c3 | od -An -tx1 | tr -d ' \n')" == "${3,,}" ]]
  }
  wait_for "$OUT1_NAME background" pixel_is "$((OUT1_X + 5))" "$((OUT1_Y + 5))" "${OUT1_COLOR#\#}"
  wait_for "$OUT2_NAME background" pixel_is "$((OUT2_X + 5))" "$((OUT2_Y + 5))" "${OUT2_COLOR#\#}"
  # sway double-forks swaybg, so it is not our child: record it to stop it for sure.
  local p
  for p in $(pgrep -u "$uid" -x swaybg || true); do
    if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$run"; then
      record "$p"
    fi
  done

  wait_for "portal frontend" "${desk_env[@]}" gdbus call --session \
    --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Screenshot version

  cat >"$dir/env.tmp" <<EOF
RIG_DIR=$dir
XDG_RUNTIME_DIR=$run
WAYLAND_DISPLAY=$wl
SWAYSOCK=$swaysock
DBUS_SESSION_BUS_ADDRESS=$bus
XDG_CURRENT_DESKTOP=sway
DISPLAY=$display
DISPLAY16=$display16
RIG_NS_PID=$ns
RIG_EXEC=nsenter -t $ns -m --wd=. --
RIG_OUTPUTS=$OUT1_NAME $OUT2_NAME
RIG_OUTPUT1_NAME=$OUT1_NAME
RIG_OUTPUT1_GEOMETRY=${OUT1_W}x${OUT1_H}+$OUT1_X+$OUT1_Y
RIG_OUTPUT1_COLOR=$OUT1_COLOR
RIG_OUTPUT2_NAME=$OUT2_NAME
RIG_OUTPUT2_GEOMETRY=${OUT2_W}x${OUT2_H}+$OUT2_X+$OUT2_Y
RIG_OUTPUT2_COLOR=$OUT2_COLOR
RIG_X_SIZE=${X_W}x${X_H}
RIG_X_LEFT_GEOMETRY=${X_LEFT_W}x${X_LEFT_H}+$X_LEFT_X+$X_LEFT_Y
RIG_X_LEFT_COLOR=$X_LEFT_COLOR
RIG_X_RIGHT_GEOMETRY=${X_RIGHT_W}x${X_RIGHT_H}+$X_RIGHT_X+$X_RIGHT_Y
RIG_X_RIGHT_COLOR=$X_RIGHT_COLOR
EOF
  mv "$dir/env.tmp" "$dir/env"
  # bash reaps exited children itself; each round of the watch notes them in the log.
  local -A reported=()
  report_ended() {
    local i
    for ((i = 0; i < ${#pids[@]}; i++)); do
      if [[ -z "${reported[$i]:-}" ]] && ! alive "${pids[i]}" "${starts[i]}"; then
        echo "$(date -u +%T) process ${pids[i]} ended"
        reported[$i]=1
      fi
    done
  }
  keeper_watch "$dir" report_ended
}

# ---- commands --------------------------------------------------------------------------------

cmd_start() {
  local dir
  dir="$(rig_dir_from "${1:-}")"
  [[ $(id -u) -eq 0 ]] || die "must run as root (it creates a system user and a mount namespace)"
  start_keeper "${BASH_SOURCE[0]}" "$dir" rig $((READY_TIMEOUT_S + 10)) 0
}

cmd_stop() {
  local dir
  dir="$(rig_dir_from "${1:-}")"
  clean_stale "$dir"
  echo "rig: stopped $dir"
}

cmd_env() {
  local dir
  dir="$(rig_dir_from "${1:-}")"
  [[ -f "$dir/env" ]] || die "rig not running: tests/rig/rig.sh start"
  cat "$dir/env"
}

cmd_exec() {
  local d=""
  if [[ "${1:-}" != "--" && $# -gt 0 ]]; then d="$1"; shift; fi
  [[ "${1:-}" == "--" ]] && shift
  (($#)) || die "usage: rig.sh exec [RIGDIR] -- CMD..."
  local dir
  dir="$(rig_dir_from "$d")"
  [[ -f "$dir/env" ]] || die "rig not running: tests/rig/rig.sh start"
  local vars=() ns="" line
  while IFS= read -r line; do
    [[ "$line" == *=* ]] || continue
    vars+=("$line")
    [[ "$line" == RIG_NS_PID=* ]] && ns="${line#RIG_NS_PID=}"
  done <"$dir/env"
  exec nsenter -t "$ns" -m --wd="$PWD" -- env "${vars[@]}" "$@"
}

case "${1:-}" in
start) shift; cmd_start "$@" ;;
stop) shift; cmd_stop "$@" ;;
env) shift; cmd_env "$@" ;;
exec) shift; cmd_exec "$@" ;;
_keeper) shift; keeper "$@" ;;
*) die "usage: rig.sh start|stop|env [RIGDIR] | exec [RIGDIR] -- CMD..." ;;
esac

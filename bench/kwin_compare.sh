#!/usr/bin/env bash
# `zolt --pixel` on real kwin_wayland (tests/rig/kde.sh) against KDE's own screenshot tool:
#   zolt --pixel X,Y -f hex                  (the installed zolt: capture through KWin, sample, print)
#   spectacle -b -n -f -o FILE               (spectacle in the background: the whole screen to a PNG)
# on wl1 (two 1280x720 outputs) and wl2 (one 3840x2160 output at scale 2), then, from zolt's
# own timing lines over 15 runs a desktop, KWin's wait (its D-Bus answer, then the time until
# the image is in the file) against zolt's time after that (the read and the conversion).
# Usage: bench/kwin_compare.sh [BUILD_DIR] [extra hyperfine options...]
# Starts the KDE rig when it is not running (and stops it again afterwards).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${ZOLT_BUILD_DIR:-$root/build}}"
shift $(($# > 1 ? 1 : $#))
kde_dir="$build/kde"
started=""
if [[ ! -f "$kde_dir/wl1.env" ]]; then
  bash "$root/tests/rig/kde.sh" start "$build" >/dev/null
  started=1
fi
home="$(mktemp -d)"
cleanup() {
  rm -rf "$home"
  [[ -z "$started" ]] || bash "$root/tests/rig/kde.sh" stop "$kde_dir" >/dev/null
}
trap cleanup EXIT
echo "load: $(uptime)"

for desk in wl1 wl2; do
  (
    while IFS= read -r line; do
      [[ "$line" == *=* ]] && export "${line%%=*}=${line#*=}"
    done <"$kde_dir/$desk.env"
    unset DISPLAY
    export XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state"
    zolt="$KDE_ZOLT"
    "$zolt" --pixel 100,100 -f hex >/dev/null  # creates the configuration once
    echo "== $desk (scale $KDE_SCALE, $KDE_OUTPUTS output(s) of ${KDE_OUTPUT1_GEOMETRY%%+*} logical)"
    hyperfine -N --warmup 3 --min-runs 15 "$@" \
      -n zolt "$zolt --pixel 100,100 -f hex" \
      -n spectacle "spectacle -b -n -f -o $home/shot.png"
    # KWin's wait: the call until its reply, then until the file holds the image.
    for i in $(seq 15); do
      "$zolt" --pixel 100,100 -f hex -v 2>&1 >/dev/null | sed 's/\x1b\[[0-9;]*m//g'
    done | awk '
      /KWin DBus: [0-9]+ms$/ { call = $0; sub(/.*KWin DBus: /, "", call); sub(/ms.*/, "", call) }
      /Polling: / { poll = $0; sub(/.*Polling: /, "", poll); sub(/ms.*/, "", poll) }
      /Total: / { total = $0; sub(/.*Total: /, "", total); sub(/ms.*/, "", total)
        wait = call + poll; own = total - wait; n++
        waits[n] = wait; owns[n] = own; sw += wait; so += own }
      END {
        if (n == 0) { print "no timing lines"; exit 1 }
        minw = maxw = waits[1]; mino = maxo = owns[1]
        for (i = 2; i <= n; i++) {
          if (waits[i] < minw) minw = waits[i]; if (waits[i] > maxw) maxw = waits[i]
          if (owns[i] < mino) mino = owns[i]; if (owns[i] > maxo) maxo = owns[i] }
        printf "KWin wait (per output): mean %.1f ms (%d..%d); zolt after it: mean %.1f ms (%d..%d); ratio %.1f%%\n",
          sw / n, minw, maxw, so / n, mino, maxo, 100 * so / sw }'
  )
done
echo "load: $(uptime)"

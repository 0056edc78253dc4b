#!/usr/bin/env bash
# Whole-process cost of the probe modes on the rig, against the tools users would
# otherwise run:
#   zolt --pixel X,Y -f hex      (connect, capture what the point needs, sample, print)
#   grim -t ppm -                (the whole desktop, to /dev/null)
#   grim -g "X,Y 1x1" -t ppm -   (one pixel)
# and, with a mode as third argument:
#   4k        the same with output 2 at 3840x2160 (put back afterwards)
#   x11       zolt --pixel on Xvfb against `import -window root -crop 1x1+X+Y txt:-`
#   startup   zolt --version against grim -h
#   realtime  lines per second of `zolt --stdin --realtime` (300 points) and the
#             peak resident size of `zolt --pixel` (GNU time)
#   portal    zolt --pixel through the screenshot portal: from strace timestamps,
#             the portal's wait (Screenshot call to Response) against zolt's own
#             time after the Response (decode, sample, print, exit); 15 runs
#   gnome     on the GNOME rig (tests/rig/gnome.sh): zolt --pixel (through GNOME's
#             portal) against GNOME's own `gnome-screenshot -f FILE`, then the
#             portal split as in `portal`
# Usage: bench/probe_compare.sh [BUILD_DIR] [X,Y] [MODE] [extra hyperfine options...]
# Starts the rig when it is not running (and stops it again afterwards).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${ZOLT_BUILD_DIR:-$root/build}}"
point="${2:-100,100}"
mode="${3:-1080p}"
shift $(($# > 3 ? 3 : $#))
rig_dir="$build/rig"
rig_script="$root/tests/rig/rig.sh"
if [[ "$mode" == gnome ]]; then
  rig_dir="$build/gnome"
  rig_script="$root/tests/rig/gnome.sh"
fi
started=""
if [[ ! -f "$rig_dir/env" ]]; then
  bash "$rig_script" start "$rig_dir" >/dev/null
  started=1
fi
restore=""
cleanup() {
  [[ -z "$restore" ]] || swaymsg $restore >/dev/null || true
  [[ -z "$started" ]] || bash "$rig_script" stop "$rig_dir" >/dev/null
}
trap cleanup EXIT

# KEY=VALUE lines; values may hold blanks, so no sourcing.
while IFS= read -r line; do
  [[ "$line" == *=* ]] && export "${line%%=*}=${line#*=}"
done <"$rig_dir/env"
x11_display="${DISPLAY:-}"
unset DISPLAY
home="$(mktemp -d)"
trap 'rm -rf "$home"; cleanup' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" HOME="$home"
"$build/zolt" --pixel "$point" -f hex >/dev/null  # creates the configuration once
x="${point%,*}" y="${point#*,}"

case "$mode" in
  4k)
    out2="$RIG_OUTPUT2_NAME"
    swaymsg output "$out2" mode 3840x2160 >/dev/null
    restore="output $out2 mode 1280x720"
    sleep 0.5
    ;&
  1080p)
    # Standard output of every command goes to /dev/null (hyperfine's default).
    hyperfine -N --warmup 5 --min-runs 40 "$@" \
      -n zolt "$build/zolt --pixel $point -f hex" \
      -n grim-desktop "grim -t ppm -" \
      -n grim-1px "grim -g \"$point 1x1\" -t ppm -"
    ;;
  x11)
    hyperfine -N --warmup 5 --min-runs 40 "$@" \
      -n zolt-x11 "env -u WAYLAND_DISPLAY DISPLAY=$x11_display $build/zolt --pixel $point -f hex" \
      -n import "env DISPLAY=$x11_display import -window root -crop 1x1+$x+$y txt:-"
    ;;
  startup)
    hyperfine -N --warmup 5 --min-runs 60 "$@" -n zolt-version "$build/zolt --version" -n grim-h "grim -h"
    ;;
  realtime)
    lines="$home/points"
    for i in $(seq 0 299); do echo "$((x + i % 50)),$((y + i / 50))"; done >"$lines"
    start=$(date +%s.%N)
    "$build/zolt" --stdin --realtime -f hex <"$lines" >/dev/null
    end=$(date +%s.%N)
    echo "realtime: $(echo "300 / ($end - $start)" | bc -l | cut -c1-6) lines per second"
    for what in "zolt --pixel $point" "grim -g $point 1x1"; do
      if [[ "$what" == zolt* ]]; then
        /usr/bin/time -f "%M" -o "$home/rss" "$build/zolt" --pixel "$point" -f hex >/dev/null
      else
        /usr/bin/time -f "%M" -o "$home/rss" grim -g "$point 1x1" -t ppm - >/dev/null
      fi
      echo "max RSS of $what: $(tail -1 "$home/rss") KiB"
    done
    ;;
  gnome)
    hyperfine -N --warmup 3 --min-runs 20 "$@" \
      -n zolt "$build/zolt --pixel $point -f hex" \
      -n gnome-screenshot "gnome-screenshot -f $home/shot.png"
    ;;&
  portal | gnome)
    for _ in $(seq 1 15); do
      # Inside the rig's mount namespace, whose private /tmp the portal writes to
      # (GNOME's rig has none: its portal writes into the desktop's home).
      # shellcheck disable=SC2086
      ZOLT_FORCE_TIER3=1 ${RIG_EXEC:-} strace -f --seccomp-bpf -ttt -s 256 -e trace=sendmsg,recvmsg,exit_group \
        -o "$rig_dir/portal.trace" "$build/zolt" --pixel "$point" -f hex >/dev/null
      python3 - "$rig_dir/portal.trace" >>"$home/portal" <<'PY'
import sys
call = resp = end = None
for line in open(sys.argv[1], errors="replace"):
    parts = line.split(None, 2)
    if len(parts) < 3:
        continue
    t, what = float(parts[1]), parts[2]
    if call is None and what.startswith("sendmsg") and "Screenshot" in what:
        call = t
    elif call is not None and resp is None and what.startswith("recvmsg") and "Response" in what:
        resp = t
    elif what.startswith("exit_group"):
        end = t
if None in (call, resp, end):
    sys.exit("the trace shows no Screenshot call, Response or exit")
print(f"{(resp - call) * 1000:.1f} {(end - resp) * 1000:.1f}")
PY
    done
    python3 - "$home/portal" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
wait = statistics.median(r[0] for r in rows)
own = statistics.median(r[1] for r in rows)
print(f"portal wait median {wait:.1f} ms, zolt after the answer median {own:.1f} ms "
      f"({100 * own / wait:.0f}% of the wait), {len(rows)} runs (under strace)")
PY
    ;;
  *)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

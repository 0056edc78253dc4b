#!/usr/bin/env bash
# Whole-process cost of sampling one pixel with zolt against grim on the rig's sway:
#   zolt --pixel X,Y -f hex      (connect, capture every output, sample, print)
#   grim -t ppm -                (the whole desktop, to /dev/null)
#   grim -g "X,Y 1x1" -t ppm -   (one pixel)
# Usage: bench/probe_compare.sh [BUILD_DIR] [X,Y] [extra hyperfine options...]
# Starts the rig when it is not running (and stops it again afterwards).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${ZOLT_BUILD_DIR:-$root/build}}"
point="${2:-100,100}"
shift $(($# > 2 ? 2 : $#))
rig_dir="$build/rig"
started=""
if [[ ! -f "$rig_dir/env" ]]; then
  bash "$root/tests/rig/rig.sh" start "$rig_dir" >/dev/null
  started=1
fi
cleanup() { [[ -z "$started" ]] || bash "$root/tests/rig/rig.sh" stop "$rig_dir" >/dev/null; }
trap cleanup EXIT

# KEY=VALUE lines; values may hold blanks, so no sourcing.
while IFS= read -r line; do
  [[ "$line" == *=* ]] && export "${line%%=*}=${line#*=}"
done <"$rig_dir/env"
unset DISPLAY
home="$(mktemp -d)"
trap 'rm -rf "$home"; cleanup' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" HOME="$home"
"$build/zolt" --pixel "$point" -f hex >/dev/null  # creates the configuration once

# Standard output of every command goes to /dev/null (hyperfine's default).
hyperfine -N --warmup 5 --min-runs 40 "$@" \
  -n zolt "$build/zolt --pixel $point -f hex" \
  -n grim-desktop "grim -t ppm -" \
  -n grim-1px "grim -g \"$point 1x1\" -t ppm -"

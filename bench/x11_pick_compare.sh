#!/usr/bin/env bash
# How long `zolt --pick` takes on the rig's Xvfb (X11 only) from process start to
# its first frame, against `import -window root` (ImageMagick reading the whole
# root window) on the same server.
#   zolt: start -> stderr line "First Redraw completed" (the first frame is painted
#         and then presented at once), median of RUNS runs; Escape ends each run.
#   import: hyperfine, standard output to /dev/null.
# Usage: bench/x11_pick_compare.sh [BUILD_DIR] [RUNS]
# Starts the rig when it is not running (and stops it again afterwards).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${ZOLT_BUILD_DIR:-$root/build}}"
runs="${2:-15}"
rig_dir="$build/rig"
started=""
if [[ ! -f "$rig_dir/env" ]]; then
  bash "$root/tests/rig/rig.sh" start "$rig_dir" >/dev/null
  started=1
fi
home="$(mktemp -d)"
cleanup() {
  rm -rf "$home"
  [[ -z "$started" ]] || bash "$root/tests/rig/rig.sh" stop "$rig_dir" >/dev/null
}
trap cleanup EXIT

while IFS= read -r line; do
  [[ "$line" == *=* ]] && export "${line%%=*}=${line#*=}"
done <"$rig_dir/env"
unset WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" HOME="$home"

us_now() { local t=$EPOCHREALTIME; echo "${t/./}"; }

one_pick() {
  local t0 t1 line
  t0=$(us_now)
  coproc Z { exec "$build/zolt" --pick -v 2>&1 >/dev/null; }
  local pid=$Z_PID out=${Z[0]}
  while IFS= read -r -t 10 line <&"$out"; do
    if [[ "$line" == *"First Redraw completed"* ]]; then
      t1=$(us_now)
      break
    fi
  done
  xdotool key Escape
  wait "$pid" 2>/dev/null || true
  echo $(((t1 - t0) / 1000))
}

one_pick >/dev/null  # creates the configuration once
times=()
for ((i = 0; i < runs; i++)); do times+=("$(one_pick)"); done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p")
echo "zolt --pick, start to first frame: median ${median} ms over $runs runs (min $(echo "$sorted" | head -1), max $(echo "$sorted" | tail -1))"

hyperfine -N --warmup 3 --min-runs 20 -n "import -window root" "import -window root ppm:/dev/null"

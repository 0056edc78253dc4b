#!/usr/bin/env bash
# Installs every Debian 12 package that building zolt and running its tests need.
# Idempotent: packages already present are skipped, apt runs only when something is missing.
set -euo pipefail

BUILD_PKGS=(
  build-essential g++ cmake ninja-build pkg-config git
  libwayland-dev wayland-protocols librust-wayland-protocols-dev libwayland-bin
  libxkbcommon-dev libxkbcommon-x11-dev libwayland-cursor0
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-cursor-dev libxcb-xkb-dev libxcb-xfixes0-dev
  libx11-dev libx11-xcb-dev libxcursor-dev libxi-dev
  libsystemd-dev libasio-dev libfreetype-dev libfontconfig-dev libpng-dev libfmt-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PKGS=(
  golang-github-burntsushi-toml-dev
  sway swaybg grim dbus-daemon dbus libglib2.0-bin pipewire
  xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  xvfb x11-utils x11-xserver-utils xdotool wl-clipboard xclip imagemagick
  fonts-dejavu-core python3-dbus python3-gi hyperfine util-linux
)

# Modules add their own packages in scripts/deps.d/build-*.txt and test-*.txt (one a line).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# A list may hold only comments, be empty or lack its final newline: each must still be read
# whole, and grep finding no line (exit 1) must not end the list under set -e.
read_list() {
  local f line
  for f in "$here"/deps.d/$1-*.txt; do
    [[ -e "$f" ]] || continue
    while IFS= read -r line || [[ -n "$line" ]]; do
      line="${line%%#*}"
      line="${line//[[:space:]]/}"
      [[ -n "$line" ]] && printf '%s\n' "$line"
    done <"$f"
  done
  return 0
}
# Sourced (by its test), the script only defines read_list.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0

want=("${BUILD_PKGS[@]}")
mapfile -t extra < <(read_list build)
want+=("${extra[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  want+=("${TEST_PKGS[@]}")
  mapfile -t extra < <(read_list test)
  want+=("${extra[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

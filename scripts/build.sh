#!/usr/bin/env bash
# Configures and builds zolt into build/ (or $ZOLT_BUILD_DIR) with CMake and Ninja.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZOLT_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"

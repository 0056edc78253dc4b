#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs what the build needs,
# builds zolt and runs it with the arguments given (e.g. --history, --pick).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" >&2
ZOLT_BUILD_DIR="${ZOLT_BUILD_DIR:-$root/build}" bash "$root/scripts/build.sh" -DZOLT_BUILD_TESTS=OFF -DZOLT_BUILD_BENCH=OFF >&2
exec "${ZOLT_BUILD_DIR:-$root/build}/zolt" "$@"

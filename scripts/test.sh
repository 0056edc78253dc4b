#!/usr/bin/env bash
# One command on a fresh Debian 12 machine: installs every package the build and
# the tests need, builds everything and runs every test (unit, conformance, fuzz,
# end to end under the headless desktop rig) through CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --tests
export ZOLT_BUILD_DIR="${ZOLT_BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" -DZOLT_BUILD_TESTS=ON -DZOLT_BUILD_BENCH=ON
# Extra builds some tests need (e.g. the fuzzers under clang) hook in here.
for hook in "$root"/scripts/test.d/*.sh; do
  [[ -e "$hook" ]] && bash "$hook"
done
cd "$ZOLT_BUILD_DIR"
# Everything the lists name is installed now: a test that would skip for a missing
# package fails instead (tests/support/require.hpp).
export ZOLT_REQUIRE_DEPS=1
ctest --output-on-failure -j "$(nproc)" --timeout 600

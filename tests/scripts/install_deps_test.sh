#!/usr/bin/env bash
# read_list of scripts/install-deps.sh, run the way the script runs it (under set -e, in a
# process substitution), on lists of every shape: comments only, empty, no final newline,
# comments after names, blank lines, CRLF line ends. Then the project's own lists: the
# packages the tests check for must come out of them.
# Usage: install_deps_test.sh PATH/TO/install-deps.sh
set -euo pipefail
script="$1"
# shellcheck source=/dev/null
source "$script"  # defines read_list and the package arrays, installs nothing when sourced
set -euo pipefail

fails=0
check() {  # NAME EXPECTED... -- GOT...
  local name="$1"; shift
  local want=() got=()
  while [[ "$1" != "--" ]]; do want+=("$1"); shift; done
  shift
  got=("$@")
  if [[ "${want[*]}" != "${got[*]}" ]]; then
    printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$name" "${want[*]}" "${got[*]}" >&2
    fails=$((fails + 1))
  else
    printf 'ok   %s\n' "$name"
  fi
}

# The project's own lists, read before `here` is pointed elsewhere: the packages whose
# absence the tests report (tests/support/require.hpp) come out of them.
mapfile -t build < <(read_list build)
mapfile -t tests < <(read_list test)
listed=" ${BUILD_PKGS[*]} ${build[*]} ${TEST_PKGS[*]} ${tests[*]} "
for p in fonts-jetbrains-mono fonts-dejavu-core waybar libwayland-dev cage rofi clang-16; do
  [[ "$listed" == *" $p "* ]] && found=listed || found=missing
  check "$p is in the lists" listed -- "$found"
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/deps.d"
here="$tmp"
# Sorted by name, as the glob reads them: the shapes that once ended the reading come first.
printf '# only comments\n# one a line\n' >"$tmp/deps.d/test-a.txt"
: >"$tmp/deps.d/test-b.txt"
printf 'pkg-c1\npkg-c2' >"$tmp/deps.d/test-c.txt"
printf '  pkg-d1   # why it is here\n\n\tpkg-d2\r\n# the end' >"$tmp/deps.d/test-d.txt"
printf 'pkg-build\n' >"$tmp/deps.d/build-x.txt"
mapfile -t got < <(read_list test)
check "every shape of list is read whole" pkg-c1 pkg-c2 pkg-d1 pkg-d2 -- "${got[@]}"
mapfile -t got < <(read_list build)
check "each kind reads only its own lists" pkg-build -- "${got[@]}"
rm "$tmp"/deps.d/*
mapfile -t got < <(read_list test)
check "no list at all gives nothing" -- "${got[@]}"

((fails == 0))

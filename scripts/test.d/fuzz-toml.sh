#!/usr/bin/env bash
# Builds the TOML fuzz targets with clang and libFuzzer into their own folder
# ($ZOLT_BUILD_DIR/fuzz-toml), apart from the main g++ build. The CTest tests
# toml_parse_fuzz and toml_edit_fuzz run them for a bounded time.
#
# clang 16 compiles libstdc++ 12's <expected> once told that it has the C++20
# concepts it implements (it still reports the older value).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${ZOLT_BUILD_DIR:-$root/build}"
out="$build/fuzz-toml"
mkdir -p "$out"
cxx=clang++-16
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
       -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
for target in toml_parse_fuzz toml_edit_fuzz; do
  "$cxx" "${flags[@]}" "$root/tests/core/toml/$target.cpp" "$root"/src/core/toml/*.cpp "$root/src/platform/escape.cpp" -lfmt -o "$out/$target.tmp"
  mv "$out/$target.tmp" "$out/$target"
done

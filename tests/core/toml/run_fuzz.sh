#!/usr/bin/env bash
# Runs one TOML fuzz target for a bounded time, seeded with the conformance
# suite's documents (valid and invalid). A missing binary fails: the build hook did not run.
set -euo pipefail
dir="$1" target="$2" suite="$3"
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(realpath -m "$dir/$target")"
if [[ ! -x "$bin" ]]; then
  echo "missing $bin: run scripts/test.d/fuzz-toml.sh first" >&2
  exit 1
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
i=0
for f in "$suite"/valid/*/*.toml "$suite"/valid/*.toml "$suite"/invalid/*/*.toml; do cp "$f" "$work/corpus/seed$((i++)).toml"; done
cd "$work"
"$bin" -dict="$here/toml.dict" -artifact_prefix="$(dirname "$bin")/" -max_total_time="${ZOLT_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus 2>&1 | tail -n 25

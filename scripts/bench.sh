#!/usr/bin/env bash
# Installs what the build needs, builds the benchmarks (Release) and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
# A benchmark that misses its goal exits non-zero; the others still run, and the script says which.
missed=()
for b in build/release/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@" || missed+=("$b")
done
if [ ${#missed[@]} -gt 0 ]; then
  echo "missed their goals or failed: ${missed[*]}" >&2
  exit 1
fi

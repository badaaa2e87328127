#!/usr/bin/env bash
# Installs what the build needs, builds the test build (AddressSanitizer + UBSan, warnings as
# errors) and runs every test; then builds the concurrency tests under ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
# GCC 12's ThreadSanitizer cannot map its shadow memory where the kernel randomises more address
# bits than it expects (vm.mmap_rnd_bits above 28); without address randomisation for the test
# processes it works everywhere. setarch passes -R on to every process ctest starts.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  TSAN_OPTIONS="halt_on_error=1" setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"
else
  TSAN_OPTIONS="halt_on_error=1" ctest --preset tsan -j "$jobs"
fi

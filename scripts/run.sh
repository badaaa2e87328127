#!/usr/bin/env bash
# Installs what the build needs, builds the desktop agent (Release) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_TESTS=OFF -DCORVEL_WARNINGS_AS_ERRORS=OFF
cmake --build build/app -j "$(nproc)" --target corvel
exec build/app/src/app/corvel "$@"

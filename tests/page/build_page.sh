#!/usr/bin/env bash
# Builds the page into the given folder for the page tests. The application's build has usually
# installed the page's packages already; a fresh tree gets them from the committed lock file.
set -euo pipefail
web="$1"
out="$2"
if [ ! -d "$web/node_modules/@xterm/xterm" ] || [ ! -d "$web/node_modules/esbuild" ]; then
  npm ci --prefix "$web" --no-audit --no-fund
fi
node "$web/build.mjs" "$out"

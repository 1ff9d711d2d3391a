#!/usr/bin/env bash
# Builds everything: the web UI (when present) and the C++ tree into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVANTA_BUILD_DIR:-$ROOT/build}"

if [ -f "$ROOT/frontend/package.json" ]; then
  # The website address is a deployment setting, like the API server's.
  (cd "$ROOT/frontend" && VITE_WEBSITE_URL="${CORVANTA_WEBSITE_URL:-http://127.0.0.1:18090}" npm run --silent build)
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD"

#!/usr/bin/env bash
# Builds everything: the web UI (when present) and the C++ tree into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVANTA_BUILD_DIR:-$ROOT/build}"

# The web UI is built again only when a file of it (outside its packages, its output and its
# unit tests) is newer than the last build, or when it is to be built for another website.
ui_changed() {
  local stamp="$1" website="$2"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$website" ] || return 0
  [ -n "$(find "$ROOT/frontend" \( -path "$ROOT/frontend/node_modules" -o -path "$ROOT/frontend/dist" \
    -o -path "$ROOT/frontend/tests" \) -prune -o -type f -newer "$stamp" -print -quit)" ]
}

if [ -f "$ROOT/frontend/package.json" ]; then
  # The website address is a deployment setting, like the API server's.
  WEBSITE="${CORVANTA_WEBSITE_URL:-http://127.0.0.1:18090}"
  STAMP="$ROOT/frontend/dist/.build-stamp"
  if ui_changed "$STAMP" "$WEBSITE"; then
    (cd "$ROOT/frontend" && VITE_WEBSITE_URL="$WEBSITE" npm run --silent build)
    printf '%s' "$WEBSITE" >"$STAMP"
  fi
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: CTest (unit and integration), the web
# UI's unit tests and the end-to-end tests, plus the C++ format check. Non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVANTA_BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"

status=0
# A misformatted C++ file fails the run; the tests still run so all failures show at once.
bash "$ROOT/scripts/format-check.sh" || status=1
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)") || status=1

if [ -f "$ROOT/frontend/package.json" ]; then
  (cd "$ROOT/frontend" && npm test) || status=1
fi
if [ -f "$ROOT/e2e/package.json" ]; then
  (cd "$ROOT/e2e" && CORVANTA_BUILD_DIR="$BUILD" npm test) || status=1
fi
exit $status

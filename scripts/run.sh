#!/usr/bin/env bash
# Installs what is missing, builds, starts the stand-in backend and the program.
# The program runs in its data folder ($XDG_DATA_HOME/corvanta), never in its own folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVANTA_BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"

DATA="${XDG_DATA_HOME:-$HOME/.local/share}/corvanta"
mkdir -p -m 0700 "$DATA"

DEVCLOUD_PID=""
cleanup() {
  if [ -n "$DEVCLOUD_PID" ]; then kill "$DEVCLOUD_PID" 2>/dev/null || true; wait "$DEVCLOUD_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

if [ -x "$BUILD/devcloud/devcloud" ]; then
  LISTEN="${DEVCLOUD_LISTEN:-127.0.0.1:18090}"
  # devcloud's output still shows here; its first line says whether it listens.
  STARTED="$(mktemp)"
  "$BUILD/devcloud/devcloud" --listen "$LISTEN" > >(tee "$STARTED") &
  DEVCLOUD_PID=$!
  for _ in $(seq 100); do
    if grep -q '^devcloud listening on ' "$STARTED"; then break; fi
    if ! kill -0 "$DEVCLOUD_PID" 2>/dev/null; then
      DEVCLOUD_PID=""
      rm -f "$STARTED"
      echo "devcloud could not listen on $LISTEN (the port is probably taken by another program)." >&2
      echo "Choose another address, for example: DEVCLOUD_LISTEN=127.0.0.1:18091 bash scripts/run.sh" >&2
      exit 1
    fi
    sleep 0.1
  done
  rm -f "$STARTED"
  export CORVANTA_SERVER_URL="${CORVANTA_SERVER_URL:-http://$LISTEN}"
fi

cd "$DATA"
"$BUILD/main/corvanta"

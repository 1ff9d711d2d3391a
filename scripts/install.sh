#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the program.
# Idempotent and quick when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-format
  nlohmann-json3-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libboost-dev
  libyaml-cpp-dev libzip-dev libpng-dev libfreetype-dev libfontconfig-dev libharfbuzz-dev
  libfmt-dev libspdlog-dev libcli11-dev libre2-dev libutf8proc-dev
  libbackward-cpp-dev libdw-dev libssl-dev openssl libavformat-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev
  gstreamer1.0-libav gstreamer1.0-plugins-good
  ffmpeg bubblewrap espeak-ng chromium xvfb xauth unzip zip xdg-utils
  fonts-droid-fallback fonts-lxgw-wenkai fonts-dejavu-core unicode-data
  nodejs
  dbus python3-gi libdbus-1-dev
)

SUDO=()
if [ "$(id -u)" != "0" ]; then SUDO=(sudo -E); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[install] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ships with NodeSource's nodejs; Debian's own nodejs needs the npm package.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends npm
fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Front-end and end-to-end packages, only when their lock files changed.
for dir in frontend e2e; do
  if [ -f "$ROOT/$dir/package-lock.json" ]; then
    stamp="$ROOT/$dir/node_modules/.install-stamp"
    if [ ! -f "$stamp" ] || [ "$ROOT/$dir/package-lock.json" -nt "$stamp" ]; then
      (cd "$ROOT/$dir" && npm ci --no-audit --no-fund)
      touch "$stamp"
    fi
  fi
done

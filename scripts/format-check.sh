#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it with the
# repository's .clang-format. Run scripts/format-check.sh --fix to rewrite the files instead.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

if ! command -v clang-format >/dev/null 2>&1; then
  echo "[format] clang-format is missing: run scripts/install.sh" >&2
  exit 1
fi

mode=(--dry-run --Werror)
if [ "${1:-}" = "--fix" ]; then mode=(-i); fi

# Files are checked in parallel batches so the whole tree takes a few seconds.
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -P 4 -n 25 clang-format --style=file "${mode[@]}"; then
  echo "[format] files above differ from .clang-format; fix them with scripts/format-check.sh --fix" >&2
  exit 1
fi

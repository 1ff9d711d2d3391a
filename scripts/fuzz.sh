#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in build-fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them on their seed corpora.
#
#   bash scripts/fuzz.sh                  every target, 60 seconds each, one after another
#   bash scripts/fuzz.sh json 600         one target for 600 seconds
#   bash scripts/fuzz.sh --build-only     only build
#
# New inputs a run finds go to build-fuzz/corpus/<target>/ (the committed seeds in
# fuzz/corpus/<target>/ stay as they are); a crash is written to build-fuzz/findings/ and
# ends the run non-zero. CI does not run this script.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVANTA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
CLANG_VERSION=16

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# clang 16 is the first Debian clang that compiles C++23 with libstdc++ 12's std::expected;
# libclang-rt holds libFuzzer and the sanitizer run-times.
if ! command -v clang++-$CLANG_VERSION >/dev/null || [ ! -d /usr/lib/llvm-$CLANG_VERSION/lib/clang ] ||
   ! ls /usr/lib/llvm-$CLANG_VERSION/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q clang-$CLANG_VERSION libclang-rt-$CLANG_VERSION-dev
fi

targets=()
build_only=0
seconds=60
for a in "$@"; do
  case "$a" in
    --build-only) build_only=1 ;;
    *[!0-9]*) targets+=("$a") ;;
    *) seconds="$a" ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(cd "$ROOT/fuzz" && ls *.cpp | sed 's/\.cpp$//'))
fi

launcher=()
if [ -n "${CORVANTA_FUZZ_LAUNCHER:-}" ]; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CORVANTA_FUZZ_LAUNCHER"); fi
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full
# (__cpp_concepts >= 202002); clang 16 implements what <expected> uses but announces less.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-$CLANG_VERSION -DCMAKE_CXX_COMPILER=clang++-$CLANG_VERSION \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined" \
  "${launcher[@]}" >/dev/null
ninja -C "$BUILD" -j "${CORVANTA_FUZZ_JOBS:-$(nproc)}" $(printf 'fuzz_%s ' "${targets[@]}")
[ $build_only -eq 1 ] && exit 0

status=0
for t in "${targets[@]}"; do
  work="$BUILD/corpus/$t"
  findings="$BUILD/findings/$t"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$t for ${seconds}s"
  # A fresh temporary folder per target: some targets write the files they read.
  export TMPDIR="$BUILD/tmp/$t"
  mkdir -p "$TMPDIR"
  # The targets that run a server or a client hold many threads: the leak checker's stop of
  # every thread after an input fails there now and then, so they run without it.
  extra=()
  case "$t" in http_request|websocket_server|websocket_client|model_answer) extra=(-detect_leaks=0) ;; esac
  # A target's dictionary of the words its inputs are made of, when it has one.
  if [ -f "$ROOT/fuzz/$t.dict" ]; then extra+=(-dict="$ROOT/fuzz/$t.dict"); fi
  (cd "$findings" && "$BUILD/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 "${extra[@]}" "$work" "$ROOT/fuzz/corpus/$t") || status=1
done
exit $status

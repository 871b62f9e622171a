#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then gives each fuzz target a
# short smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
BUILD=build/test
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)")
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
for f in "$BUILD"/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$BUILD/fuzz-work/$name"
  echo "fuzzing $name for ${FUZZ_SECONDS}s"
  args=("$BUILD/fuzz-work/$name")
  [ -d "$corpus" ] && args+=("$corpus")
  "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=4096 -print_final_stats=0 "${args[@]}" >"$BUILD/fuzz-work/$name.log" 2>&1 \
    || { tail -60 "$BUILD/fuzz-work/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
echo "fuzz smoke runs finished"

#!/usr/bin/env bash
# Installs what is missing, checks that every include of src/ points down
# the stack of layers and that no two paths of the repository differ only
# by case (tools/check-layers.py), then checks the project four ways:
#  1. clang with AddressSanitizer and UndefinedBehaviorSanitizer: builds
#     everything, runs every test and gives each fuzz target a short smoke
#     run with its seed corpus;
#  2. GCC, Debian's default compiler (RelWithDebInfo, warnings are errors):
#     builds everything and runs every test;
#  3. a soak of the proxy on the GCC build: SOAK_PAGES pages (default 5000)
#     through it, checked for growing memory, leaked descriptors, threads and
#     Lua states, and lost page-load rows (bench_pipeline --soak; a long run
#     is the same command with 100000);
#  4. clang with ThreadSanitizer: runs every test suite whose name ends in
#     "Concurrency" (none yet is no failure).
# JOBS (default: the number of processors) sets the parallel build and test
# jobs; FUZZ_SECONDS (default 20) each fuzz target's smoke time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
SOAK_PAGES=${SOAK_PAGES:-5000}

step() { echo "== $*"; }

# Runs before the builds, so a broken layering fails at once.
layers() {
  step "layers: every include points down the stack, no paths differ only by case"
  python3 tools/check-layers.py
}

# A second install run must find everything and so touch neither apt-get nor
# sudo: stand-ins for both that fail prove it.
install_packages() {
  step "packages"
  tools/install-deps.sh test
  local stubs
  stubs=$(mktemp -d)
  for tool in apt-get sudo; do
    printf '#!/bin/sh\necho "install-deps.sh ran %s although nothing was missing" >&2\nexit 1\n' "$tool" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
  done
  PATH="$stubs:$PATH" tools/install-deps.sh test
  rm -rf "$stubs"
}

fuzz_smoke() {
  local build=$1 f name corpus args
  for f in "$build"/bin/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    mkdir -p "$build/fuzz-work/$name"
    echo "fuzzing $name for ${FUZZ_SECONDS}s"
    args=("$build/fuzz-work/$name")
    [ -d "$corpus" ] && args+=("$corpus")
    "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=4096 -print_final_stats=0 "${args[@]}" \
      >"$build/fuzz-work/$name.log" 2>&1 ||
      { tail -60 "$build/fuzz-work/$name.log"; echo "fuzz target $name failed"; return 1; }
  done
  echo "fuzz smoke runs finished"
}

address_sanitizer_build() {
  local build=build/test
  step "clang, AddressSanitizer and UndefinedBehaviorSanitizer"
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_TESTS=ON \
    -DTARNWICK_SANITIZE=ON -DTARNWICK_FUZZ=ON -DTARNWICK_BENCH=ON >/dev/null
  cmake --build "$build" -j "$JOBS"
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    (cd "$build" && ctest --output-on-failure --no-tests=error -j "$JOBS")
    fuzz_smoke "$build"
  )
}

gcc_build() {
  local build=build/test-gcc
  step "GCC, RelWithDebInfo"
  CC=gcc CXX=g++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=ON \
    -DTARNWICK_BENCH=ON >/dev/null
  cmake --build "$build" -j "$JOBS"
  (cd "$build" && ctest --output-on-failure --no-tests=error -j "$JOBS")
}

# Runs on the GCC build (optimised, no sanitizer), so the memory figures are
# the program's own.
soak() {
  step "soak: $SOAK_PAGES pages through the proxy"
  build/test-gcc/bin/bench_pipeline --soak "$SOAK_PAGES"
}

# Some kernels place memory where ThreadSanitizer cannot work ("unexpected
# memory mapping"); a program then runs under setarch -R (no address space
# randomisation). A tiny program shows whether this one is such a kernel.
thread_sanitizer_build() {
  local build=build/test-tsan
  local prefix=()
  step "clang, ThreadSanitizer: the *Concurrency test suites"
  mkdir -p "$build"
  echo 'int main(void) { return 0; }' >"$build/probe.c"
  clang -fsanitize=thread "$build/probe.c" -o "$build/probe"
  if ! "$build/probe" >/dev/null 2>&1; then
    echo "ThreadSanitizer programs run under setarch -R on this kernel"
    prefix=(setarch "$(uname -m)" -R)
  fi
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_TESTS=ON \
    -DTARNWICK_TSAN=ON >/dev/null
  (
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp"
    "${prefix[@]}" cmake --build "$build" -j "$JOBS"
    cd "$build" && "${prefix[@]}" ctest --output-on-failure --no-tests=ignore -j "$JOBS" -R 'Concurrency\.'
  )
}

install_packages
layers
address_sanitizer_build
gcc_build
soak
thread_sanitizer_build
echo "all checks passed"

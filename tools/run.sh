#!/usr/bin/env bash
# Installs what is needed, builds the proxy and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target tarnwick resources
exec build/release/bin/tarnwick "$@"

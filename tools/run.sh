#!/usr/bin/env bash
# Installs what is missing, builds the proxy and starts it. Once everything
# is installed, a start needs neither the network nor root.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build/release --target tarnwick resources
exec build/release/bin/tarnwick "$@"

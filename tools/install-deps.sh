#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
  build-essential clang libclang-rt-14-dev cmake ninja-build pkg-config \
  liblua5.1-0-dev libsqlite3-dev libssl-dev zlib1g-dev libbz2-dev \
  liburiparser-dev libexpat1-dev libgtest-dev libgmock-dev libbenchmark-dev \
  python3 openssl ca-certificates >/dev/null

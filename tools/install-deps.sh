#!/usr/bin/env bash
# Installs the Debian 12 packages that are still missing, for one purpose:
#   tools/install-deps.sh run    what building and running the proxy needs
#   tools/install-deps.sh try    that, and what the try-out with the fake
#                                game server needs (tools/try-fake-server.sh)
#   tools/install-deps.sh test   that, and what building and running every
#                                test, fuzz target and benchmark needs
# Packages already installed are left alone; when nothing is missing it
# needs neither the network nor root (no apt-get, no sudo).
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  liblua5.1-0-dev libsqlite3-dev libssl-dev zlib1g-dev libbz2-dev
  liburiparser-dev libexpat1-dev ca-certificates
)
TRY_PACKAGES=(python3 openssl)
TEST_PACKAGES=(
  clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  chromium chromium-driver
)

case "${1:-}" in
  run) wanted=("${RUN_PACKAGES[@]}") ;;
  try) wanted=("${RUN_PACKAGES[@]}" "${TRY_PACKAGES[@]}") ;;
  test) wanted=("${RUN_PACKAGES[@]}" "${TRY_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 run|try|test" >&2
    exit 2
    ;;
esac

# A package counts as present when dpkg has it fully installed (for any
# architecture).
missing=()
for package in "${wanted[@]}"; do
  statuses=$(dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null || true)
  grep -qx installed <<<"$statuses" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" != 0 ]; then SUDO=(sudo); fi
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs what is missing, builds the proxy, lays out the player's program
# tree and starts the program there. Once everything is installed, a start
# needs neither the network nor root.
#
# The program tree is the data folder, TARNWICK_DIRECTORY ($HOME/.tarnwick
# when unset; set but empty, the start ends as the program's does):
# bin/tarnwick beside Resources/, whose scripts/ holds the
# player's scripts and scripts-default/ the shipped ones (tools/lay-out.sh).
# Nothing of the player's lives in build/, so a rebuild, a restart, a new
# checkout or deleting build/ loses nothing.
#
# TARNWICK_BUILT_PROGRAM names a program built elsewhere: it is laid out
# and started as it is, with nothing installed or built.
set -euo pipefail
# Set but empty names no folder: the program's own start check says so in
# the same words, and nothing is laid out anywhere.
if [ -n "${TARNWICK_DIRECTORY+set}" ] && [ -z "$TARNWICK_DIRECTORY" ]; then
  echo 'mainError: TARNWICK_DIRECTORY is "": names no folder'
  exit 1
fi
data_dir=$(realpath -m "${TARNWICK_DIRECTORY:-$HOME/.tarnwick}")
export TARNWICK_DIRECTORY="$data_dir"
cd "$(dirname "$0")/.."
built=${TARNWICK_BUILT_PROGRAM:-}
if [ -z "$built" ]; then
  tools/install-deps.sh run
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=OFF >/dev/null
  cmake --build build/release --target tarnwick
  built=build/release/bin/tarnwick
fi
# The first layout takes over the files of the build tree's Resources/,
# where earlier versions kept the player's scripts and logs.
tools/lay-out.sh "$built" "$data_dir" build/release/Resources
exec "$data_dir/bin/tarnwick" "$@"

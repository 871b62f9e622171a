#!/usr/bin/env bash
# Lays out the player's program tree in DIR: DIR/bin/tarnwick (the built
# program) beside DIR/Resources/, the program's working directory, which
# holds the player's scripts (Resources/scripts/), the text and parsed logs
# (Resources/logs/) and the data files (Resources/cache/).
#
#   tools/lay-out.sh BUILT_PROGRAM DIR [FORMER_RESOURCES]
#
# Only the program and Resources/scripts-default/ (the shipped default
# scripts, for comparison) are replaced. A default script is copied into
# Resources/scripts/ only when no file of that name is there, so a rebuild
# or a restart never overwrites what the player made. FORMER_RESOURCES is
# the Resources/ folder of an earlier layout (a build tree's): at the first
# layout in DIR its files are copied over, again without overwriting.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILT_PROGRAM DIR [FORMER_RESOURCES]" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
program=$1
dir=$2
former=${3:-}
resources="$dir/Resources"

# Copies every file below $1 that $2 does not have yet.
copy_absent() {
  (cd "$1" && find . -type f -print0) | while IFS= read -r -d '' file; do
    if [ ! -e "$2/$file" ]; then
      mkdir -p "$(dirname "$2/$file")"
      cp -p "$1/$file" "$2/$file"
    fi
  done
}

if [ ! -d "$resources/scripts-default" ] && [ -n "$former" ] && [ -d "$former" ]; then
  mkdir -p "$resources"
  copy_absent "$former" "$resources"
fi

mkdir -p "$dir/bin" "$resources/scripts"
# Written aside and renamed, so that a program still running keeps its file.
cp "$program" "$dir/bin/.tarnwick.new"
mv -f "$dir/bin/.tarnwick.new" "$dir/bin/tarnwick"

rm -rf "$resources/.scripts-default.new"
cp -R "$source_dir/scripts" "$resources/.scripts-default.new"
rm -rf "$resources/scripts-default"
mv "$resources/.scripts-default.new" "$resources/scripts-default"
copy_absent "$resources/scripts-default" "$resources/scripts"

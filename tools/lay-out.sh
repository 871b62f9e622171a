#!/usr/bin/env bash
# Lays out the player's program tree in DIR: DIR/bin/tarnwick (the built
# program) beside DIR/Resources/, the program's working directory, which
# holds the player's scripts (Resources/scripts/), the text and parsed logs
# (Resources/logs/) and the data files (Resources/cache/).
#
#   tools/lay-out.sh BUILT_PROGRAM DIR [FORMER_RESOURCES]
#
# The program is replaced, and Resources/scripts-default/ becomes a copy of
# the shipped scripts (scripts/ of this source tree). Before that, the
# shipped scripts reach Resources/scripts/:
# - a script the player does not have is copied in;
# - the player's copy of a script whose shipped version changed is replaced
#   when it is byte for byte the version shipped before (the old
#   scripts-default/), so fixes reach every copy the player never edited;
# - any other copy that differs from the new shipped version is kept as it
#   is, with one line naming it and the shipped file to compare it with.
# Files of scripts/ that are not shipped (the player's own, or scripts no
# longer shipped) are left alone.
#
# FORMER_RESOURCES is the Resources/ folder of an earlier layout (a build
# tree's): at the first layout in DIR its files are copied over, without
# overwriting, and one line names both folders.
#
# Everything it makes is the player's alone (folders 0700, files 0600, the
# program 0700), whatever the caller's umask. Every file is written aside
# and renamed into place, and the old scripts-default/ is kept until the
# scripts are done, so a run stopped at any point loses nothing and the next
# run finishes the work.
set -euo pipefail
umask 077
[ $# -ge 2 ] || { echo "usage: $0 BUILT_PROGRAM DIR [FORMER_RESOURCES]" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
program=$1
case $2 in
  /*) dir=${2%/} ;;
  *) dir=$PWD/${2%/} ;;
esac
former=${3:-}
resources="$dir/Resources"
scripts="$resources/scripts"
defaults="$resources/scripts-default"
# The shipped scripts on their way to scripts-default/, and the previous
# scripts-default/ while it is being replaced.
staged="$resources/.scripts-default.new"
previous="$resources/.scripts-default.old"

# The temporary file being written, removed when the run stops early.
temp=""
trap '[ -z "$temp" ] || rm -f -- "$temp"' EXIT

# Puts a copy of file $1 (its bytes and times) at $2 with mode $3 (600 when
# not given), in one step: written beside it under a hidden name and
# renamed, so that $2 is always either the old file or the new one, and a
# program still running keeps its file.
put_copy() {
  mkdir -p "$(dirname "$2")"
  temp=$(mktemp "$(dirname "$2")/.lay-out.XXXXXX")
  cp --preserve=timestamps "$1" "$temp"
  chmod "${3:-600}" "$temp"
  mv -f "$temp" "$2"
  temp=""
}

# Whether there is anything (a file, a folder, a dangling link) at $1.
present() { [ -e "$1" ] || [ -L "$1" ]; }

# Copies every file below $1 that $2 does not have yet.
copy_absent() {
  local file
  while IFS= read -r -d '' file; do
    present "$2/$file" || put_copy "$1/$file" "$2/$file"
  done < <(cd "$1" && find . -type f -print0)
  wait $!
}

# Brings the shipped script $1 (a path below $staged) into scripts/, with
# $old the scripts shipped before ("" when unknown); prints the line of a
# copy that is kept.
update_script() {
  local name=$1 old=$2 mine="$scripts/$1" new="$staged/$1"
  if ! present "$mine"; then
    put_copy "$new" "$mine"
  elif cmp -s "$mine" "$new"; then
    return
  elif [ -n "$old" ] && [ -f "$old/$name" ] && cmp -s "$old/$name" "$new"; then
    return  # not changed in shipping: the difference is the player's
  elif [ -n "$old" ] && [ -f "$old/$name" ] && [ -f "$mine" ] && [ ! -L "$mine" ] && cmp -s "$mine" "$old/$name"; then
    put_copy "$new" "$mine"
  else
    echo "Kept your $name, which differs from the new shipped one: compare $mine with $defaults/$name"
  fi
}

if ! present "$defaults" && ! present "$previous" && [ -n "$former" ] && [ -d "$former" ]; then
  copy_absent "$former" "$resources"
  echo "Took over the files of $(realpath "$former") into $resources (the old folder is left as it was)"
fi

mkdir -p "$dir/bin" "$scripts"
put_copy "$program" "$dir/bin/tarnwick" 700

rm -rf "$staged"
cp -R "$source_dir/scripts" "$staged"
old=""
if [ -d "$defaults" ]; then
  old=$defaults
elif [ -d "$previous" ]; then
  old=$previous  # a run stopped while it replaced scripts-default/
fi
while IFS= read -r -d '' file; do
  update_script "${file#./}" "$old"
done < <(cd "$staged" && find . -type f -print0 | sort -z)
wait $!

# Only now, with every script done, the new shipped versions take the place
# of the old ones.
if [ -d "$defaults" ]; then
  rm -rf "$previous"
  mv "$defaults" "$previous"
fi
mv "$staged" "$defaults"
rm -rf "$previous"

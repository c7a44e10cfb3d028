#!/usr/bin/env bash
# Packs the patch that brings one version of a game's files to the next, as
# the platform publishes it: a password-protected 7z archive of a "diff"
# folder holding the patch list "app.patch" and, per file, what the client
# needs of it.
#
#   make_patch_package.sh OLD_FOLDER NEW_FOLDER ARCHIVE PASSWORD
#
# A file only in NEW is copied ("new"), a changed one gets a tvr difference
# "<path>.dif" ("dif"), an unchanged one is listed "sam", a file only in OLD
# is listed "del". TVR names the tvr program (default: tvr on PATH),
# SEVEN_ZIP the 7-Zip program (default: 7zz).
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 OLD_FOLDER NEW_FOLDER ARCHIVE PASSWORD" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
archive=$(realpath -m "$3")
password=$4
tvr=${TVR:-tvr}
seven_zip=${SEVEN_ZIP:-7zz}

work=$(mktemp -d "${TMPDIR:-/tmp}/patch-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/diff"
list="$work/diff/app.patch"
: >"$list"

files_of() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
files_of "$old" >"$work/old.files"
files_of "$new" >"$work/new.files"
if grep -q ',' "$work/old.files" "$work/new.files"; then
  echo "$0: a file name holds a comma, which the patch list cannot hold" >&2
  exit 2
fi

while IFS= read -r path; do
  if [ ! -f "$old/$path" ]; then
    mkdir -p "$(dirname "$work/diff/$path")"
    cp "$new/$path" "$work/diff/$path"
    echo "new,$path,$path" >>"$list"
  elif cmp -s "$old/$path" "$new/$path"; then
    echo "sam,$path,$path" >>"$list"
  else
    mkdir -p "$(dirname "$work/diff/$path")"
    "$tvr" --make "$old/$path" "$new/$path" "$work/diff/$path.dif" >/dev/null
    echo "dif,$path,$path.dif" >>"$list"
  fi
done <"$work/new.files"
LC_ALL=C comm -23 "$work/old.files" "$work/new.files" | while IFS= read -r path; do
  echo "del,$path,$path" >>"$list"
done

mkdir -p "$(dirname "$archive")"
rm -f "$archive"
(cd "$work" && "$seven_zip" a -bso0 -bsp0 "-p$password" "$archive" diff >/dev/null)

#!/usr/bin/env bash
# Decodes every golden encoding with protoc and compares the text it prints
# with the expected text beside it. The .hex files are written by hand from the
# schema, so this checks field numbers and types without our own code.
#
#   golden_decode.sh <protoc> <folder of the .proto files> <folder of golden files>
#
# A golden pair is <package>.<Message>.hex (hex bytes; "#" starts a comment)
# and <package>.<Message>.txt (what "protoc --decode" prints).
set -euo pipefail
protoc=$1 proto_dir=$2 golden_dir=$3

failed=0 checked=0
for hex in "$golden_dir"/*.hex; do
  type=$(basename "$hex" .hex)
  package=${type%%.*}
  expected=${hex%.hex}.txt
  escaped=$(sed -e 's/#.*//' "$hex" | tr -d ' \n\t' | sed -e 's/../\\x&/g')
  if actual=$(printf '%b' "$escaped" |
              "$protoc" --decode="$type" -I "$proto_dir" "$proto_dir/$package.proto") &&
     diff -u "$expected" <(printf '%s\n' "$actual"); then
    echo "ok   $type"
  else
    echo "FAIL $type"
    failed=1
  fi
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no golden files in $golden_dir"; exit 1; }
exit $failed

#!/usr/bin/env bash
# The install pipeline's unpack against a bare `7zz x -y -oDIR` of the same
# 7z package, alternated in one run.
#
#   bench/install_bench.sh [build folder]     (SIZE_MB=1024 ROUNDS=7 KINDS="random text files")
#
# Makes packages of SIZE_MB with `7zz a -mx1`: random bytes in one file
# (nothing to compress), text in one file (compressible) and random bytes in
# many 20 KiB files (a game's tree: the listing grows with the entries). For
# each, ROUNDS times, the two sides in turn, the side that goes first changing
# every round (page cache and write-back favour neither): the bare tool, and
# the pipeline (build/bench/install_bench: listing and entry check, unpack
# into a staging folder with the percent read, rename into place). Before each
# run the last output is deleted and the disk synced. Each round also times
# the listing alone (`7zz l -slt`), the pipeline's one step the bare tool
# does not take. Prints the medians of the wall times (and of the CPU time
# of each side, which other work on the machine disturbs less), the
# pipeline's speed as a share of the tool's (goal: at least 0.95x) and the
# machine's load.
set -euo pipefail

build=${1:-build}
bench=$(realpath "$build/bench/install_bench")
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-7}
kinds=${KINDS:-random text files}
tool=${SEVEN_ZIP:-/usr/bin/7zz}
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-install-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { print a - b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
bytes=$((size_mb * 1024 * 1024))

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for kind in $kinds; do
  mkdir -p "$work/$kind"
  case $kind in
    random) head -c "$bytes" /dev/urandom >"$work/$kind/data.bin" ;;
    text) (set +o pipefail; seq 1 1000000000 | head -c "$bytes" >"$work/$kind/data.txt") ;;
    files) head -c "$bytes" /dev/urandom | (cd "$work/$kind" && split -b 20480 -a 6 - part.) ;;
    *) echo "unknown package kind $kind"; exit 1 ;;
  esac
  (cd "$work/$kind" && "$tool" a -bso0 -bsp0 -mx1 "$work/$kind.7z" . >/dev/null)
  entries=$(find "$work/$kind" -type f | wc -l)
  rm -rf "${work:?}/$kind"
  echo "$kind package: $(($(stat -c %s "$work/$kind.7z") / 1024 / 1024)) MiB for $size_mb MiB in $entries files"
done

exec 3>&2  # the sides' own output goes to their logs; failures are told here
bare() {
  "$tool" x -y -bso0 -bsp0 "-o$work/out" "$work/$kind.7z"
  [ -n "$(ls -A "$work/out")" ] || { echo "the bare tool left no file" >&3; exit 1; }
}
pipeline() {
  RAVO_BENCH_ARCHIVE="$work/$kind.7z" RAVO_BENCH_TARGET="$work/out" RAVO_BENCH_TOOL="$tool" \
    "$bench" --benchmark_format=json >"$work/pipeline.json"
  grep -q '"error_occurred": true' "$work/pipeline.json" && { cat "$work/pipeline.json" >&3; exit 1; }
  [ -n "$(ls -A "$work/out")" ] || { echo "the pipeline left no file" >&3; exit 1; }
}
timed() {  # side: appends "<wall> <user> <system>" seconds to $work/<side>.times
  rm -rf "$work/out"
  sync
  local TIMEFORMAT='%R %U %S'
  { time "$1" >"$work/$1.log" 2>&1; } 2>>"$work/$1.times"
}
wall() { awk '{print $1}' "$1" | median; }
cpu() { awk '{print $2 + $3}' "$1" | median; }
last() { tail -1 "$1" | awk '{printf "%.2f s (CPU %.2f s)", $1, $2 + $3}'; }

for kind in $kinds; do
  : >"$work/bare.times"
  : >"$work/pipeline.times"
  : >"$work/list.times"
  for round in $(seq "$rounds"); do
    if ((round % 2)); then timed bare; timed pipeline; else timed pipeline; timed bare; fi
    TIMEFORMAT='%R %U %S'
    { time "$tool" l -slt -bd -- "$work/$kind.7z" >/dev/null; } 2>>"$work/list.times"
    echo "  $kind round $round: bare $(last "$work/bare.times"), pipeline $(last "$work/pipeline.times")," \
      "listing alone $(last "$work/list.times")"
  done
  rm -rf "$work/out"
  awk -v k="$kind" -v b="$(wall "$work/bare.times")" -v p="$(wall "$work/pipeline.times")" \
    -v bc="$(cpu "$work/bare.times")" -v pc="$(cpu "$work/pipeline.times")" -v l="$(wall "$work/list.times")" \
    -v s="$size_mb" 'BEGIN {
    printf "%s: bare 7zz %.2f s (%.0f MiB/s), pipeline %.2f s (%.0f MiB/s): %.3fx of the tool (goal 0.95x);" \
      " CPU bare %.2f s, pipeline %.2f s; listing alone %.3f s\n", k, b, s / b, p, s / p, b / p, bc, pc, l }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

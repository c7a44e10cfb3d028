#!/usr/bin/env bash
# The install pipeline's unpack against a bare `7zz x -y -oDIR` of the same
# 7z package, alternated in one run.
#
#   bench/install_bench.sh [build folder]     (SIZE_MB=1024 ROUNDS=3 by default)
#
# Makes two packages of SIZE_MB with `7zz a -mx1`: random bytes (nothing to
# compress) and text (compressible). For each, ROUNDS times: the bare tool,
# then the pipeline (build/bench/install_bench: listing and entry check,
# unpack into a staging folder with the percent read, rename into place).
# Before each run the last output is deleted and the disk synced. Prints the
# median seconds of each, the pipeline's speed as a share of the tool's
# (goal: at least 0.95x) and the machine's load.
set -euo pipefail

build=${1:-build}
bench=$(realpath "$build/bench/install_bench")
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-3}
tool=${SEVEN_ZIP:-/usr/bin/7zz}
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-install-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { print a - b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
mkdir -p "$work/random" "$work/text"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/random/data.bin"
(set +o pipefail; seq 1 1000000000 | head -c "$((size_mb * 1024 * 1024))" >"$work/text/data.txt")
for kind in random text; do
  (cd "$work/$kind" && "$tool" a -bso0 -bsp0 -mx1 "$work/$kind.7z" . >/dev/null)
  rm -rf "${work:?}/$kind"
  echo "$kind package: $(($(stat -c %s "$work/$kind.7z") / 1024 / 1024)) MiB for $size_mb MiB"
done

for kind in random text; do
  : >"$work/bare.times"
  : >"$work/pipeline.times"
  for round in $(seq "$rounds"); do
    rm -rf "$work/out"
    sync
    start=$(now)
    "$tool" x -y -bso0 -bsp0 "-o$work/out" "$work/$kind.7z"
    since "$start" >>"$work/bare.times"
    rm -rf "$work/out"
    sync
    start=$(now)
    RAVO_BENCH_ARCHIVE="$work/$kind.7z" RAVO_BENCH_TARGET="$work/out" RAVO_BENCH_TOOL="$tool" \
      "$bench" --benchmark_format=json >"$work/pipeline.json"
    since "$start" >>"$work/pipeline.times"
    grep -q '"error_occurred": true' "$work/pipeline.json" && { cat "$work/pipeline.json"; exit 1; }
    [ -f "$work/out/data.bin" ] || [ -f "$work/out/data.txt" ] || { echo "the pipeline left no file"; exit 1; }
    echo "  $kind round $round: bare $(tail -1 "$work/bare.times") s, pipeline $(tail -1 "$work/pipeline.times") s"
  done
  bare=$(median <"$work/bare.times")
  pipeline=$(median <"$work/pipeline.times")
  awk -v k="$kind" -v b="$bare" -v p="$pipeline" -v s="$size_mb" 'BEGIN {
    printf "%s: bare 7zz %.2f s (%.0f MiB/s), pipeline %.2f s (%.0f MiB/s): %.3fx of the tool (goal 0.95x)\n",
      k, b, s / b, p, s / p, b / p }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

#!/usr/bin/env bash
# The patch tool against zstd's own command, both reading from the page cache:
#  1. apply on a 1 GiB file of real data (a tar of /usr) with 5 % of it
#     changed in scattered 4 KiB runs: tvr -f OLD D OUT against
#     zstd -d --patch-from=OLD P -o OUT followed by sync OUT (tvr flushes its
#     result before the rename; zstd does not). Goal: tvr at least 0.95x.
#  2. a 3 GiB file of real data, beyond zstd's 2 GiB: tvr make and apply,
#     result compared with cmp, difference size beside the changed bytes,
#     time and peak memory.
#  3. the >2 GiB sparse-file round trip of the unit tests (TVR_LARGE_TESTS).
# Work happens in TVR_BENCH_DIR (default: the temporary folder; about 10 GB
# are needed; /dev/shm measures CPU cost without the disk's).
#
# TVR_BENCH_PARTS picks parts (default "1 2 3").
#
#   bench/tvr_bench.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
tvr=$build/bin/tvr
[ -x "$tvr" ] || { echo "build $tvr first"; exit 1; }
command -v zstd >/dev/null || { echo "zstd is needed"; exit 1; }

TVR_BENCH_DIR=${TVR_BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$TVR_BENCH_DIR/tvr-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "work folder: $work"

# Real data: the system's own files, repeated when /usr is smaller.
real_data() {  # size-in-MiB file
  local mib=$1 out=$2
  for _ in 1 2 3 4; do tar -C / -cf - usr 2>/dev/null || true; done | head -c "$((mib << 20))" >"$out"
}

# 5 % of the file rewritten in 4 KiB runs spread evenly.
scatter() {  # in out
  python3 - "$1" "$2" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
size = os.path.getsize(src)
run, share = 4096, 0.05
count = int(size * share) // run
step = size // count
os.system(f'cp --reflink=auto "{src}" "{dst}"')
with open(dst, "r+b") as f:
    for i in range(count):
        f.seek(i * step + (i * 7919) % (step - run))
        f.write(os.urandom(run))
PY
}

best() {  # runs command...: the best wall time in seconds
  local n=$1; shift
  local b=""
  for _ in $(seq "$n"); do
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    b=$(python3 -c "t=$t1-$t0; b='$b'; print(t if not b else min(t, float(b)))")
  done
  echo "$b"
}

zstd_apply() { zstd -q -f -d --long=31 --patch-from="$1" "$2" -o "$3" && sync "$3"; }

parts=" ${TVR_BENCH_PARTS:-1 2 3} "

if [[ $parts == *" 1 "* ]]; then
echo "== 1 GiB, 5 % scattered changes"
real_data 1024 "$work/old"
scatter "$work/old" "$work/new"
zstd -q -f --patch-from="$work/old" "$work/new" -o "$work/p.zst"
"$tvr" --make "$work/old" "$work/new" "$work/d.tvr"
cat "$work/old" "$work/new" "$work/p.zst" "$work/d.tvr" >/dev/null
echo "difference: zstd $(stat -c %s "$work/p.zst") bytes, tvr $(stat -c %s "$work/d.tvr") bytes"
tz=$(best "$runs" zstd_apply "$work/old" "$work/p.zst" "$work/out.zstd")
tt=$(best "$runs" "$tvr" -s-1024m -f -C-no "$work/old" "$work/d.tvr" "$work/out.tvr")
cmp "$work/out.tvr" "$work/new" && cmp "$work/out.zstd" "$work/new"
python3 -c "
z, t = $tz, $tt
print(f'apply: zstd {z:.3f} s ({1024 / z:.0f} MiB/s), tvr {t:.3f} s ({1024 / t:.0f} MiB/s)')
print(f'tvr / zstd throughput: {z / t:.2f}x (goal: at least 0.95x)')"
rm -f "$work"/*
fi

if [[ $parts == *" 2 "* ]]; then
echo "== 3 GiB of real data (zstd's command refuses above 2 GiB)"
real_data 3072 "$work/old"
scatter "$work/old" "$work/new"
/usr/bin/time -f "make: %e s, peak %M KiB" "$tvr" --make "$work/old" "$work/new" "$work/d.tvr"
/usr/bin/time -f "apply: %e s, peak %M KiB" "$tvr" -s-4096m -f -C-no "$work/old" "$work/d.tvr" "$work/old"
cmp "$work/old" "$work/new" && echo "result identical (cmp)"
python3 -c "print(f'difference: {$(stat -c %s "$work/d.tvr") / 2**20:.1f} MiB for {3072 * 0.05:.1f} MiB changed')"
rm -f "$work"/*
fi

if [[ $parts == *" 3 "* ]]; then
echo "== sparse file above 2 GiB (unit test)"
TVR_LARGE_TESTS=1 TMPDIR="$work" "$build/tools/tvr/tvr_patch_tests" --gtest_filter='TvrLargeFile.*' --gtest_brief=1
fi

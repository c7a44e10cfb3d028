#!/usr/bin/env bash
# Download engine throughput over loopback, beside curl from the same nginx.
#
#   bench/download_bench.sh [build folder]        (SIZE_MB=1024 ROUNDS=5 LIMIT_MB=64 by default)
#   CPUS=2,3 BUSY="0 2" bench/download_bench.sh   (the same on two cores, quiet and under load)
#
# Makes a package (one folder, one file of SIZE_MB), a v1 torrent with 4 MiB
# pieces (mktorrent), starts nginx on a free loopback port and interleaves,
# ROUNDS times: `curl -s -o file`, the engine from the nginx web seed, the
# engine from a second engine session (peer to peer, TCP), and the HTTP
# downloader; beside them a bare libtorrent session (bench/lt_bare: libtorrent
# defaults plus the disk queue the engine also sets, no status file, no
# polling) from the same web seed and from a second bare session. RUNS picks
# the runs (curl always runs). Before each run the last output is deleted, the disk synced
# and a few GiB of memory touched, so that no run writes into memory the
# kernel has just handed back. Then one run with a download limit. Prints
# the median MiB/s of each, the ratios to curl, and the CPU seconds each
# spent per GiB (user + system: on a loaded machine the figure that moves
# least; the engine also hashes every byte, curl does not), then the
# ratio lines to compare with the goals.
#
# CPUS pins every program of the run (nginx, the seeding sessions, curl and
# the engine) to those cores. BUSY lists the loads to run at: n busy loops,
# one per core of the set in turn, started beside each run of each round
# (curl's and the engine's alike) and stopped after it; "0 2" alternates a
# quiet and a loaded run of everything, round by round. Each load gets its
# own rows, its ratios to curl at the same load, and, for the engine, its
# CPU per GiB beside the quiet figure.
set -euo pipefail

build=${1:-build}
driver=$(realpath "$build/tests/download_driver/download_driver")
bare=$(realpath "$build/bench/lt_bare")
runs=${RUNS:-webseed bare peer barepeer http}
# BASE_BUILD: another build folder whose engine runs beside this one's, in
# the same rounds ("oldwebseed", "oldpeer"), for a before-and-after figure;
# "oldpeer" downloads from that build's own seeding session.
old_driver=""
if [ -n "${BASE_BUILD:-}" ]; then
  old_driver=$(realpath "$BASE_BUILD/tests/download_driver/download_driver")
  runs="$runs oldwebseed oldpeer"
fi
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-5}
limit_mb=${LIMIT_MB:-64}
busy_levels=${BUSY:-0}
source "$(dirname "$0")/bench_lib.sh"
touch_mb=${TOUCH_MB:-3072}
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-dl-bench-XXXXXX")
pids=()
cleanup() {
  busy_stop
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

settle() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  python3 -c "b=bytearray($touch_mb<<20); b[::4096]=b'\x01'*len(b[::4096])"
}
mibs() { awk -v s="$size_mb" -v t="$1" 'BEGIN {printf "%.1f", s / t}'; }

echo "package: $size_mb MiB in one file, v1 torrent, 4 MiB pieces; $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cores: ${cores[*]}${CPUS:+ (every program pinned there)}; busy loops per run: $busy_levels"
mkdir -p "$work/www/seed/game" "$work/src/game"
head -c "$((size_mb << 20))" /dev/urandom > "$work/src/game/data.bin"
cp "$work/src/game/data.bin" "$work/www/seed/game/data.bin"
mktorrent -l 22 -o "$work/game.torrent" "$work/src/game" > /dev/null

nginx_start "$work/nginx" "$work/www"
base=$nginx_base

# The second engine session: checks the package, then seeds it.
"${pin[@]}" "$driver" bt "$work/game.torrent" "$work/src" "" --keep-seeding 100000 --seconds 600 > "$work/seeder.log" 2>&1 & pids+=($!)
for _ in $(seq 600); do grep -q '^done' "$work/seeder.log" && break; sleep 0.1; done
seeder_port=$(awk '/^listening/ {print $2}' "$work/seeder.log")
"${pin[@]}" "$bare" seed "$work/game.torrent" "$work/src" --seconds 100000 > "$work/bare_seeder.log" 2>&1 & pids+=($!)
for _ in $(seq 600); do grep -q '^done' "$work/bare_seeder.log" && break; sleep 0.1; done
bare_seeder_port=$(awk '/^listening/ {print $2}' "$work/bare_seeder.log")
old_seeder_port=""
if [ -n "$old_driver" ]; then
  "${pin[@]}" "$old_driver" bt "$work/game.torrent" "$work/src" "" --keep-seeding 100000 --seconds 600 > "$work/old_seeder.log" 2>&1 & pids+=($!)
  for _ in $(seq 600); do grep -q '^done' "$work/old_seeder.log" && break; sleep 0.1; done
  old_seeder_port=$(awk '/^listening/ {print $2}' "$work/old_seeder.log")
fi

# Each run's time is the transfer's own: curl's time_total, and for the
# engine from the downloader's start to its completion (the driver's
# "elapsed"), without process start and shut-down.
declare -A times cpu
cpu_per_gib() { awk -v s="$size_mb" '{printf "%.2f", ($1 + $2) * 1024 / s}' "$work/cpu.log"; }
run() {  # busy loops, name, command...
  local busy=$1 name=$2; shift 2
  settle
  busy_start "$busy"
  /usr/bin/time -f "%U %S" -o "$work/cpu.log" "${pin[@]}" "$@" > "$work/run.log" 2>&1 ||
    { busy_stop; echo "$name failed ($?):"; grep -v "^progress" "$work/run.log" | tail -5; exit 1; }
  busy_stop
  if [ "$name" = curl ]; then
    times[$busy/$name]+="$(cat "$work/run.log") "
  else
    times[$busy/$name]+="$(awk '/^elapsed/ {print $2}' "$work/run.log") "
  fi
  cpu[$busy/$name]+="$(cpu_per_gib) "
}
for r in $(seq "$rounds"); do
  for busy in $busy_levels; do
    run "$busy" curl curl -s -w '%{time_total}' -o "$work/out/data.bin" "$base/seed/game/data.bin"
    for name in $runs; do
      case $name in
        webseed) run "$busy" webseed "$driver" bt "$work/game.torrent" "$work/out" "" --seed "$base/seed/" ;;
        oldwebseed) run "$busy" oldwebseed "$old_driver" bt "$work/game.torrent" "$work/out" "" --seed "$base/seed/" ;;
        # libtorrent fetches a one-file torrent from the URL as given: the file's own.
        bare) run "$busy" bare "$bare" get "$work/game.torrent" "$work/out" --seed "$base/seed/game/data.bin" ;;
        peer) run "$busy" peer "$driver" bt "$work/game.torrent" "$work/out" "" --peer "127.0.0.1:$seeder_port" ;;
        oldpeer) run "$busy" oldpeer "$old_driver" bt "$work/game.torrent" "$work/out" "" --peer "127.0.0.1:$old_seeder_port" ;;
        barepeer) run "$busy" barepeer "$bare" get "$work/game.torrent" "$work/out" --peer "127.0.0.1:$bare_seeder_port" ;;
        http) run "$busy" http "$driver" http "$base/seed/game/data.bin" "$work/out" "$work/out/status/" ;;
      esac
    done
  done
done

limited=""
if [ "$limit_mb" -gt 0 ]; then  # LIMIT_MB=0 leaves the limited run out
  settle
  "${pin[@]}" "$driver" bt "$work/game.torrent" "$work/out" "" --seed "$base/seed/" --limit "$((limit_mb << 20))" > "$work/run.log" 2>&1
  limited=$(awk '/^steady/ {printf "%.1f", $2 / 1048576}' "$work/run.log")
fi

med() { echo "$1" | tr ' ' '\n' | grep . | median; }
declare -A ratios cpus
printf "%-30s %10s %8s %12s  %s\n" "run" "MiB/s" "x curl" "CPU s/GiB" "goal"
for busy in $busy_levels; do
  curl_t=$(med "${times[$busy/curl]}")
  for name in curl $runs; do
    t=$(med "${times[$busy/$name]}")
    c=$(med "${cpu[$busy/$name]}")
    ratio=$(awk -v a="$curl_t" -v b="$t" 'BEGIN {printf "%.2f", a / b}')
    ratios[$busy/$name]=$ratio
    cpus[$busy/$name]=$c
    goal=""
    case $name/$busy in
      webseed/0) goal=">= 1.3x curl" ;;
      peer/0) goal=">= 0.7x curl" ;;
      webseed/*) goal=">= 1.0x curl, CPU <= 1.5x quiet" ;;
      peer/*) goal=">= 0.5x curl, CPU <= 1.5x quiet" ;;
      bare/*) goal="(bare libtorrent, web seed)" ;;
      barepeer/*) goal="(bare libtorrent, peer to peer)" ;;
      http/*) goal="(HTTP downloader beside curl)" ;;
      oldwebseed/* | oldpeer/*) goal="(the engine of $BASE_BUILD)" ;;
    esac
    label="$name"
    [ "$busy_levels" != 0 ] && label="$name, $busy busy"
    printf "%-30s %10s %8s %12s  %s\n" "$label (median of $rounds)" "$(mibs "$t")" "$ratio" "$c" "$goal"
  done
done
[ -n "$limited" ] && printf "%-30s %10s %8s %12s  %s\n" "webseed, limit $limit_mb MiB/s" "$limited" "" "" "within 10% of the limit (10% to 90% of the transfer)"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for busy in $busy_levels; do
  if [ "$busy" = 0 ]; then
    echo "ratio webseed/curl ${ratios[0/webseed]:-} (goal 1.3)"
    echo "ratio peer/curl ${ratios[0/peer]:-} (goal 0.7)"
    continue
  fi
  echo "ratio webseed/curl with $busy busy ${ratios[$busy/webseed]:-} (goal 1.0)"
  echo "ratio peer/curl with $busy busy ${ratios[$busy/peer]:-} (goal 0.5)"
  for name in webseed peer; do
    [ -n "${cpus[0/$name]:-}" ] && [ -n "${cpus[$busy/$name]:-}" ] &&
      echo "ratio $name CPU with $busy busy / quiet $(awk -v a="${cpus[$busy/$name]}" -v b="${cpus[0/$name]}" 'BEGIN {printf "%.2f", a / b}') (goal at most 1.5)"
  done
done
[ -n "$limited" ] && echo "ratio limit $(awk -v a="$limited" -v l="$limit_mb" 'BEGIN {printf "%.3f", a / l}') (goal 0.9 to 1.1)"

#!/usr/bin/env bash
# Download engine throughput over loopback, beside curl from the same nginx.
#
#   bench/download_bench.sh [build folder]        (SIZE_MB=1024 ROUNDS=5 LIMIT_MB=64 by default)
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
set -euo pipefail

build=${1:-build}
driver=$(realpath "$build/tests/download_driver/download_driver")
bare=$(realpath "$build/bench/lt_bare")
runs=${RUNS:-webseed bare peer barepeer http}
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-5}
limit_mb=${LIMIT_MB:-64}
touch_mb=${TOUCH_MB:-3072}
work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-dl-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
settle() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  python3 -c "b=bytearray($touch_mb<<20); b[::4096]=b'\x01'*len(b[::4096])"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mibs() { awk -v s="$size_mb" -v t="$1" 'BEGIN {printf "%.1f", s / t}'; }

echo "package: $size_mb MiB in one file, v1 torrent, 4 MiB pieces; $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/www/seed/game" "$work/src/game" "$work/nginx/tmp"
head -c "$((size_mb << 20))" /dev/urandom > "$work/src/game/data.bin"
cp "$work/src/game/data.bin" "$work/www/seed/game/data.bin"
mktorrent -l 22 -o "$work/game.torrent" "$work/src/game" > /dev/null

port=$(free_port)
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root root;"
cat > "$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done

# The second engine session: checks the package, then seeds it.
"$driver" bt "$work/game.torrent" "$work/src" "" --keep-seeding 100000 --seconds 600 > "$work/seeder.log" 2>&1 & pids+=($!)
for _ in $(seq 600); do grep -q '^done' "$work/seeder.log" && break; sleep 0.1; done
seeder_port=$(awk '/^listening/ {print $2}' "$work/seeder.log")
"$bare" seed "$work/game.torrent" "$work/src" --seconds 100000 > "$work/bare_seeder.log" 2>&1 & pids+=($!)
for _ in $(seq 600); do grep -q '^done' "$work/bare_seeder.log" && break; sleep 0.1; done
bare_seeder_port=$(awk '/^listening/ {print $2}' "$work/bare_seeder.log")

# Each run's time is the transfer's own: curl's time_total, and for the
# engine from the downloader's start to its completion (the driver's
# "elapsed"), without process start and shut-down.
declare -A times cpu
cpu_per_gib() { awk -v s="$size_mb" '{printf "%.2f", ($1 + $2) * 1024 / s}' "$work/cpu.log"; }
run() {  # name, command...
  local name=$1; shift
  settle
  /usr/bin/time -f "%U %S" -o "$work/cpu.log" "$@" > "$work/run.log" 2>&1 ||
    { echo "$name failed ($?):"; grep -v "^progress" "$work/run.log" | tail -5; exit 1; }
  times[$name]+="$(awk '/^elapsed/ {print $2}' "$work/run.log") "
  cpu[$name]+="$(cpu_per_gib) "
}
for r in $(seq "$rounds"); do
  settle
  times[curl]+="$(/usr/bin/time -f "%U %S" -o "$work/cpu.log" curl -s -w '%{time_total}' -o "$work/out/data.bin" \
    "$base/seed/game/data.bin") "
  cpu[curl]+="$(cpu_per_gib) "
  for name in $runs; do
    case $name in
      webseed) run webseed "$driver" bt "$work/game.torrent" "$work/out" "" --seed "$base/seed/" ;;
      # libtorrent fetches a one-file torrent from the URL as given: the file's own.
      bare) run bare "$bare" get "$work/game.torrent" "$work/out" --seed "$base/seed/game/data.bin" ;;
      peer) run peer "$driver" bt "$work/game.torrent" "$work/out" "" --peer "127.0.0.1:$seeder_port" ;;
      barepeer) run barepeer "$bare" get "$work/game.torrent" "$work/out" --peer "127.0.0.1:$bare_seeder_port" ;;
      http) run http "$driver" http "$base/seed/game/data.bin" "$work/out" "$work/out/status/" ;;
    esac
  done
done

limited=""
if [ "$limit_mb" -gt 0 ]; then  # LIMIT_MB=0 leaves the limited run out
  settle
  "$driver" bt "$work/game.torrent" "$work/out" "" --seed "$base/seed/" --limit "$((limit_mb << 20))" > "$work/run.log" 2>&1
  limited=$(awk '/^steady/ {printf "%.1f", $2 / 1048576}' "$work/run.log")
fi

curl_t=$(echo "${times[curl]}" | tr ' ' '\n' | grep . | median)
declare -A ratios
printf "%-28s %10s %8s %12s  %s\n" "run" "MiB/s" "x curl" "CPU s/GiB" "goal"
for name in curl $runs; do
  t=$(echo "${times[$name]}" | tr ' ' '\n' | grep . | median)
  c=$(echo "${cpu[$name]}" | tr ' ' '\n' | grep . | median)
  ratio=$(awk -v a="$curl_t" -v b="$t" 'BEGIN {printf "%.2f", a / b}')
  ratios[$name]=$ratio
  goal=""
  case $name in
    webseed) goal=">= 1.3x curl" ;;
    peer) goal=">= 0.7x curl" ;;
    bare) goal="(bare libtorrent, web seed)" ;;
    barepeer) goal="(bare libtorrent, peer to peer)" ;;
    http) goal="(HTTP downloader beside curl)" ;;
  esac
  printf "%-28s %10s %8s %12s  %s\n" "$name (median of $rounds)" "$(mibs "$t")" "$ratio" "$c" "$goal"
done
[ -n "$limited" ] && printf "%-28s %10s %8s %12s  %s\n" "webseed, limit $limit_mb MiB/s" "$limited" "" "" "within 10% of the limit (10% to 90% of the transfer)"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "ratio webseed/curl ${ratios[webseed]:-} (goal 1.3)"
echo "ratio peer/curl ${ratios[peer]:-} (goal 0.7)"
[ -n "$limited" ] && echo "ratio limit $(awk -v a="$limited" -v l="$limit_mb" 'BEGIN {printf "%.3f", a / l}') (goal 0.9 to 1.1)"

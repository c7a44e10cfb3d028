#!/usr/bin/env bash
# The road of one install through the built Ravo against `curl -o` of the
# same files from the same nginx, alternated round by round.
#
#   bench/task_road_bench.sh [build folder]
#       (SIZE_MB=1024 FILES=1 ROUNDS=5 by default; CPUS=2,3 pins every program
#       to those cores; BUSY=n starts n busy loops there beside each run;
#       KEEP_WORK=1 keeps the work folder with Ravo's log)
#
# Makes a loose-file game of SIZE_MB of random bytes in FILES files, its
# torrent (4 MiB pieces) where the fake platform serves it, and an nginx web
# seed that the platform's download control names. Ravo logs in with the
# user-interface stand-in listening. Each round first times `curl -o` of the
# files, then POSTs "/task" for a fresh app id (the same package) and times:
# from the POST to the "/installAppFinish" push, and from the POST's reply
# to the first request nginx logs. Prints the medians, the road's speed as a
# multiple of curl's (goal: at least 1.0x at a load of 2 or less), the first
# request's delay (goal: under 100 ms), the CPUs the runs may use and the
# machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build}/bin")
size_mb=${SIZE_MB:-1024}
files=${FILES:-1}
rounds=${ROUNDS:-5}
busy=${BUSY:-0}
for program in Ravo fake_platform ravo_ui_standin; do
  [ -x "$bin/$program" ] || { echo "build $bin/$program first"; exit 1; }
done
command -v mktorrent >/dev/null || { echo "mktorrent is needed (package mktorrent)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is needed (package nginx)"; exit 1; }
source bench/bench_lib.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-road-bench-XXXXXX")
pids=()
cleanup() {
  busy_stop
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

settle() { sync; }

echo "cores: ${cores[*]}${CPUS:+ (every program pinned there)}; busy loops per run: $busy; load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores"

# The game on the web seed, its torrent on the platform.
base_id=1000400
package=400
project=RoadGame
mkdir -p "$work/library" "$work/src/$project" "$work/out"
file_mb=$((size_mb / files))
names=()
for i in $(seq "$files"); do
  head -c "$((file_mb * 1024 * 1024))" /dev/urandom >"$work/src/$project/part$i.bin"
  names+=("part$i.bin")
done
mktorrent -l 22 -o "$work/$project.torrent" "$work/src/$project" >/dev/null
# Every round's app id finds the same package on both servers.
mkdir -p "$work/www/apps/$base_id/$package/unpackaged"
mv "$work/src/$project" "$work/www/apps/$base_id/$package/unpackaged/"
for r in $(seq "$rounds"); do
  id=$((base_id + r))
  ln -s "$base_id" "$work/www/apps/$id"
  mkdir -p "$work/platform/files/apps/$id/$package/torrent"
  cp "$work/$project.torrent" "$work/platform/files/apps/$id/$package/torrent/"
done
echo "game: $files file(s), $((file_mb * files)) MiB, pieces of 4 MiB"

nginx_start "$work/nginx" "$work/www" "$work/nginx/access.log"
seed=$nginx_base

files_port=$(free_port)
# The platform's script names the round's app id; a SIGHUP reads it again.
write_script() {
  local record="{\\\"resultCode\\\":1,\\\"result\\\":{\\\"gameId\\\":$1,\\\"packageId\\\":$package,\\\"shortName\\\":\\\"Road Game\\\",\\\"projectName\\\":\\\"$project\\\",\\\"torrentUrl\\\":\\\"$project.torrent\\\",\\\"appVersion\\\":\\\"1.0.0.1\\\",\\\"versionTime\\\":1700000000,\\\"packageSizeMB\\\":$size_mb,\\\"installSizeMB\\\":$size_mb,\\\"isSelfUpdate\\\":0}}"
  cat >"$work/platform-script.json" <<JSON
[{"method": "GET", "path": "/Game/app", "body": "$record"},
 {"method": "GET", "path": "/InfoBox/downloadcontrol", "body": "{\"resultCode\":1,\"result\":{\"downloadSpeed\":{\"maxDownloadSpeed\":0},\"downloadSource\":{\"trackers\":[],\"http_servers\":[{\"name\":\"bench\",\"urls\":[\"$seed/\"]}]}}}"}]
JSON
}
write_script "$((base_id + 1))"
ravo_start "$work" "$bin" "$files_port"
wait_for 20 sh -c "curl -s '$api/tasks' | grep -q downloadTasks"

# One road: POST "/task", then watch nginx's log and the stand-in's output
# (reading the files, no process per look). Prints "<POST to push> <reply to
# first request>" in seconds.
cat >"$work/road.py" <<'PY'
import json, os, sys, time, urllib.request
api, app, library, access, events = sys.argv[1:6]
def size(p):
    try: return os.path.getsize(p)
    except OSError: return 0
access_at, events_at = size(access), size(events)
start = time.time()
body = json.dumps({"appId": int(app), "libraryFolder": library, "version": ""}).encode()
code = urllib.request.urlopen(urllib.request.Request(api + "/task", data=body), timeout=60).read().decode().strip()
replied = time.time()
if code != "0":
    sys.exit("POST /task -> " + code)
first = None
deadline = start + 600
while time.time() < deadline:
    if first is None and size(access) > access_at:
        with open(access) as f:
            f.seek(access_at)
            line = f.readline()
        if line.endswith("\n"):
            first = float(line.split()[0])
    if size(events) > events_at:
        with open(events) as f:
            f.seek(events_at)
            text = f.read()
        if "event /installAppFinish" in text:
            pushed = time.time()
            print("%.3f %.3f" % (pushed - start, (first or pushed) - replied))
            sys.exit(0)
    time.sleep(0.002)
sys.exit("no /installAppFinish")
PY

: >"$work/curl.times"
: >"$work/road.times"
: >"$work/first.times"
urls=()
for n in "${names[@]}"; do urls+=(-o "$work/out/$n" "$seed/apps/$base_id/$package/unpackaged/$project/$n"); done
for r in $(seq "$rounds"); do
  rm -rf "$work/out"/*
  settle
  busy_start "$busy"
  start=$(now)
  "${pin[@]}" curl -s "${urls[@]}"
  since "$start" >>"$work/curl.times"
  busy_stop
  rm -rf "$work/out"/*

  id=$((base_id + r))
  if [ "$r" -gt 1 ]; then
    reloads=$(grep -c 'script reloaded' "$work/platform.out" || true)
    write_script "$id"
    kill -HUP "$platform_pid"
    wait_for 10 sh -c "[ \$(grep -c 'script reloaded' '$work/platform.out') -gt $reloads ]"
  fi
  settle
  busy_start "$busy"
  read -r total first < <(python3 "$work/road.py" "$api" "$id" "$work/library" "$work/nginx/access.log" "$work/ui.out")
  busy_stop
  echo "$total" >>"$work/road.times"
  echo "$first" >>"$work/first.times"
  for n in "${names[@]}"; do
    cmp -s "$work/library/apps/$project/$n" "$work/www/apps/$base_id/$package/unpackaged/$project/$n" ||
      { echo "round $r: $n differs from the seed's"; exit 1; }
  done
  # The next round's app installs into the same folder: this one's goes.
  rm -rf "$work/library/apps/$project" "$work/library/apps/app_$id.manifest"
  echo "  round $r: curl $(tail -1 "$work/curl.times") s, road $total s, first seed request ${first} s after the reply"
done
curl_t=$(median <"$work/curl.times")
road_t=$(median <"$work/road.times")
first_t=$(median <"$work/first.times")
awk -v c="$curl_t" -v r="$road_t" -v f="$first_t" -v m="$((file_mb * files))" 'BEGIN {
  printf "curl -o %.2f s (%.0f MiB/s); POST /task to /installAppFinish %.2f s (%.0f MiB/s): %.2fx curl (goal: at least 1.0x at load <= 2)\n",
    c, m / c, r, m / r, c / r
  printf "first seed request %.0f ms after the reply (goal: under 100 ms)\n", f * 1000 }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores"

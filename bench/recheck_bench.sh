#!/usr/bin/env bash
# The re-check of an installed game against `sha1sum` over the same files,
# alternated in one run, both reading from the page cache.
#
#   taskset -c 3,4,5 bench/recheck_bench.sh [build folder]
#       (SIZE_MB=2048 FILES=16 PIECE_KIB=2048 ROUNDS=3 by default; KEEP_WORK=1
#       keeps the work folder with Ravo's log)
#
# Makes a game of SIZE_MB of random bytes in FILES files in a library folder
# beside a copy of the built Ravo, with its manifest and file list, and its
# torrent (pieces of PIECE_KIB) where the fake platform serves it. Ravo logs
# in as the fake platform's demo user with the user-interface stand-in
# listening; the rounds begin once it lists the game as installed. Each
# round reads the files once (into the page cache), times `sha1sum` over
# them, then times POST "/recheckapp" until the stand-in hears
# "/recheckAppResult". Prints the medians, the re-check's speed as a multiple
# of sha1sum's (goal: at least 1.5x), the CPUs the run may use and the load.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build}/bin")
size_mb=${SIZE_MB:-2048}
files=${FILES:-16}
piece_kib=${PIECE_KIB:-2048}
rounds=${ROUNDS:-3}
for program in Ravo fake_platform ravo_ui_standin; do
  [ -x "$bin/$program" ] || { echo "build $bin/$program first"; exit 1; }
done
command -v mktorrent >/dev/null || { echo "mktorrent is needed (package mktorrent)"; exit 1; }

source bench/bench_lib.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/ravo-recheck-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "CPUs allowed: $(taskset -pc $$ | sed 's/.*: //'); load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores"

# The game, its manifest, its torrent on the fake platform's seed.
app_id=1000300
package=300
project=BenchGame
apps="$work/client/RavoAppLibrary/apps"
mkdir -p "$apps/$project/data"
file_mb=$((size_mb / files))
for i in $(seq "$files"); do
  head -c "$((file_mb * 1024 * 1024))" /dev/urandom >"$apps/$project/data/part$i.bin"
done
# The package's file list "h" ("path,size,digest"; the library checks the
# sizes): with it the library takes the folder for an installed game however
# few files it has (without it, only a folder of more than ten files counts).
(cd "$apps/$project" && for f in data/*; do printf '%s,%s,0\n' "$f" "$(stat -c %s "$f")"; done) >"$apps/$project/h"
printf '{"appid":%s,"name":"Bench Game","project":"%s","region":"CN","version":"1.0.0.1","package":%s}\n' \
  "$app_id" "$project" "$package" >"$apps/app_$app_id.manifest"
seed="$work/platform/files/apps/$app_id/$package/torrent"
mkdir -p "$seed"
piece_exp=$(awk -v k="$piece_kib" 'BEGIN { print int(log(k * 1024) / log(2) + 0.5) }')
mktorrent -l "$piece_exp" -o "$seed/$project.torrent" "$apps/$project" >/dev/null
echo "game: $files files, $((file_mb * files)) MiB, pieces of $piece_kib KiB"

seed_port=$(free_port)
record="{\\\"resultCode\\\":1,\\\"result\\\":{\\\"gameId\\\":$app_id,\\\"packageId\\\":$package,\\\"shortName\\\":\\\"Bench Game\\\",\\\"projectName\\\":\\\"$project\\\",\\\"torrentUrl\\\":\\\"$project.torrent\\\",\\\"appVersion\\\":\\\"1.0.0.1\\\",\\\"versionTime\\\":1700000000,\\\"packageSizeMB\\\":$size_mb,\\\"installSizeMB\\\":$size_mb,\\\"isSelfUpdate\\\":0}}"
cat >"$work/platform-script.json" <<JSON
[{"method": "GET", "path": "/Game/app", "body": "$record"},
 {"method": "GET", "path": "/InfoBox/downloadcontrol", "body": "{\"resultCode\":1,\"result\":{\"downloadSpeed\":{\"maxDownloadSpeed\":0},\"downloadSource\":{\"trackers\":[],\"http_servers\":[{\"name\":\"bench\",\"urls\":[\"http://127.0.0.1:$seed_port/\"]}]}}}"}]
JSON
ravo_start "$work" "$bin" "$seed_port"
installed() {
  curl -s "$api/apps" | python3 -c 'import json, sys
sys.exit(json.load(sys.stdin).get(sys.argv[1], {}).get("status") != "installed")' "$app_id"
}
wait_for 20 installed || { echo "Ravo does not list the game as installed"; exit 1; }

results() { grep -c 'event /recheckAppResult' "$work/ui.out" || true; }
more_results() { [ "$(results)" -gt "$heard" ]; }
: >"$work/sha1.times"
: >"$work/recheck.times"
for round in $(seq "$rounds"); do
  cat "$apps/$project"/data/* >/dev/null  # into the page cache
  start=$(now)
  sha1sum "$apps/$project"/data/* >/dev/null
  since "$start" >>"$work/sha1.times"

  heard=$(results)
  start=$(now)
  code=$(curl -s "$api/recheckapp" -d "{\"appId\":$app_id}")
  [ "$code" = 0 ] || { echo "POST /recheckapp -> $code"; exit 1; }
  wait_for 300 more_results || { echo "no /recheckAppResult"; exit 1; }
  since "$start" >>"$work/recheck.times"
  status=$(grep 'event /recheckAppResult' "$work/ui.out" | tail -1 | sed -n 's/.*"statusRaw":\([0-9]*\).*/\1/p')
  [ "$status" = 7 ] || { echo "the re-check found damage (status $status) in an intact game"; exit 1; }
  echo "  round $round: sha1sum $(tail -1 "$work/sha1.times") s, re-check $(tail -1 "$work/recheck.times") s (status $status)"
done
sha1=$(median <"$work/sha1.times")
recheck=$(median <"$work/recheck.times")
awk -v s="$sha1" -v r="$recheck" -v m="$((file_mb * files))" 'BEGIN {
  printf "sha1sum %.2f s (%.0f MiB/s), re-check %.2f s (%.0f MiB/s): %.2fx sha1sum (goal: at least 1.5x)\n",
    s, m / s, r, m / r, s / r }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores"

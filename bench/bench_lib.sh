# Helpers the benchmark scripts share; sourced, not run.
#
# CPUS (e.g. 2,3) pins the programs a script starts through "${pin[@]}";
# `cores` lists the cores they may use. busy_start n starts n busy loops,
# one per core of the set in turn, that busy_stop ends. The servers started
# here are added to the script's `pids`, which its clean-up ends.

pin=()
[ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
read -r -a cores <<<"$("${pin[@]}" python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
busy_pids=()

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { print a - b }'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # seconds, command...: true once the command succeeds
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.005
  done
}

busy_start() {
  local i
  for ((i = 0; i < $1; i++)); do
    taskset -c "${cores[i % ${#cores[@]}]}" sh -c 'while :; do :; done' & busy_pids+=($!)
  done
}
busy_stop() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}

# nginx serving `root` on a free loopback port from `folder` (its files and
# log; with a third argument, an access log of "<msec> <request>" lines
# there). Sets nginx_pid and nginx_base.
nginx_start() {
  local folder=$1 root=$2 access="access_log off;" user_line="" port
  [ -n "${3:-}" ] && access="log_format stamped '\$msec \$request'; access_log $3 stamped;"
  [ "$(id -u)" = 0 ] && user_line="user root root;"
  port=$(free_port)
  mkdir -p "$folder/tmp"
  cat >"$folder/nginx.conf" <<EOF
$user_line
worker_processes 2;
daemon off;
pid $folder/nginx.pid;
error_log $folder/error.log warn;
events { worker_connections 256; }
http {
  $access
  client_body_temp_path $folder/tmp;
  proxy_temp_path $folder/tmp;
  fastcgi_temp_path $folder/tmp;
  uwsgi_temp_path $folder/tmp;
  scgi_temp_path $folder/tmp;
  sendfile on;
  server { listen 127.0.0.1:$port; root $root; }
}
EOF
  "${pin[@]}" nginx -p "$folder" -c "$folder/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  nginx_base="http://127.0.0.1:$port"
  wait_for 10 curl -s -o /dev/null "$nginx_base/"
}

# The fake platform (`bin`/fake_platform) with `work`/platform-script.json,
# its files served on `files_port`, and the built Ravo copied into
# `work`/client with the user-interface stand-in, logged in as the demo
# user; Ravo's standard output (the stand-in's event lines) goes to
# `work`/ui.out. Sets platform_pid, ravo_pid and api.
ravo_start() {
  local work=$1 bin=$2 files_port=$3 base port reply
  "$bin/fake_platform" --folder "$work/platform" --port 0 --http-port "$files_port" --script "$work/platform-script.json" \
    >"$work/platform.out" 2>&1 &
  platform_pid=$!
  pids+=("$platform_pid")
  wait_for 10 grep -q '^ca_file=' "$work/platform.out"
  base="https://127.0.0.1:$(sed -n 's/^https_port=//p' "$work/platform.out")"
  port=$(free_port)
  cat >"$work/ravo.json" <<JSON
{"LocalApiPort": $port, "ApiBaseUrl": "$base/", "FallbackApiBaseUrl": "$base/", "MemberServiceUrl": "$base",
 "AccountServiceUrl": "$base", "InfoServiceUrl": "$base", "CaBundle": "$(sed -n 's/^ca_file=//p' "$work/platform.out")",
 "PackageDownloadUrl": "http://127.0.0.1:$files_port"}
JSON
  mkdir -p "$work/home" "$work/run" "$work/client/ui"
  chmod 700 "$work/run"
  cp "$bin/Ravo" "$work/client/Ravo"
  cp "$bin/ravo_ui_standin" "$work/client/ui/RavoLauncher"
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/data" \
    XDG_CONFIG_HOME="$work/home/config" RAVO_CONFIG="$work/ravo.json" \
    "${pin[@]}" "$work/client/Ravo" >"$work/ui.out" 2>"$work/ravo.err" &
  ravo_pid=$!
  pids+=("$ravo_pid")
  api="http://127.0.0.1:$port"
  wait_for 20 curl -sf "$api/version" -o /dev/null
  wait_for 20 grep -q 'listener http' "$work/ui.out"
  sleep 0.5  # the stand-in registers its listener after printing it
  reply=$(curl -s "$api/login" -d '{"username":"demo","password":"demo-password","otp":"","isRememberMe":false,"isAutoLogin":false}')
  case $reply in *'"resultCode":1'*) ;; *) echo "the log-in failed: $reply"; return 1 ;; esac
}

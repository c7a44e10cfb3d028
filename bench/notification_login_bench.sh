#!/usr/bin/env bash
# The log-in of the built Ravo when the platform's notification list is long
# against the same log-in with an empty list, in one run, the sides alternated.
#
#   bench/notification_login_bench.sh [build dir] [rounds]   (9 rounds by default)
#   BUSY="0 2" bench/notification_login_bench.sh             (quiet, and beside two busy loops)
#   ENTRIES=100000 bench/notification_login_bench.sh         (entries of the long list)
#
# Two fake platforms (build/bin/fake_platform) answer the log-in's GET
# "Friend/notifications": one with an empty list, one with ENTRIES
# notifications (distinct ids, about 45 bytes each). Each round starts Ravo
# in a throw-away home against each of them, waits for GET "/version", and
# times POST "/login" of the demo user until its answer; then GET
# "/notifications" is checked to list the newest 1,000. Prints the medians
# and what the long list adds to the log-in (goal: under 1 s for 100,000
# entries) and the load.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "${1:-build}" "${2:-9}" "${BUSY:-0}" "${ENTRIES:-100000}" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time, urllib.request

build, rounds = sys.argv[1], int(sys.argv[2])
ravo, platform = f"{build}/bin/Ravo", f"{build}/bin/fake_platform"
for program in (ravo, platform):
    if not os.access(program, os.X_OK): sys.exit(f"build {program} first")
loads = [int(n) for n in sys.argv[3].split()]
entries = int(sys.argv[4])
KEPT = 1000  # the notification list's cap

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def wait(done, seconds, what):
    end = time.time() + seconds
    while not done():
        if time.time() > end: sys.exit(f"timed out: {what}")
        time.sleep(0.005)

def call(url, body=None, timeout=120):
    request = urllib.request.Request(url, data=body.encode() if body is not None else None)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.read().decode()

def answers(url):
    try:
        call(url, timeout=2)
        return True
    except OSError:
        return False

def notification(i):
    return {"id": i, "notifyType": 10, "timestamp": 1700000000 + i}

base = tempfile.mkdtemp(prefix="ravo-notification-bench-")
processes = []

def start_platform(name, listed):
    folder = os.path.join(base, name)
    os.makedirs(folder)
    body = json.dumps({"resultCode": 1, "result": listed}, separators=(",", ":"))
    script = [{"method": "GET", "path": "/Friend/notifications", "body": body},
              {"method": "PUT", "path": "/Friend/notifications", "body": '{"resultCode":1,"result":{}}'}]
    json.dump(script, open(os.path.join(folder, "script.json"), "w"))
    out = open(os.path.join(folder, "out"), "w+")
    p = subprocess.Popen([platform, "--folder", folder, "--port", "0", "--http-port", str(free_port()),
                          "--script", os.path.join(folder, "script.json")], stdout=out, stderr=subprocess.STDOUT)
    processes.append(p)
    def printed(key):
        out.seek(0)
        for line in out.read().splitlines():
            if line.startswith(key + "="): return line.split("=", 1)[1]
        return None
    wait(lambda: printed("ca_file") is not None, 20, "the fake platform's start")
    return f"https://127.0.0.1:{printed('https_port')}", printed("ca_file"), len(body)

def log_in(side, platform_base, ca, i, load):
    root = os.path.join(base, f"round{i}-{load}-{side}")
    for d in ("home", "run"): os.makedirs(os.path.join(root, d), mode=0o700)
    port = free_port()
    json.dump({"LocalApiPort": port, "ApiBaseUrl": platform_base + "/", "FallbackApiBaseUrl": platform_base + "/",
               "MemberServiceUrl": platform_base, "AccountServiceUrl": platform_base,
               "InfoServiceUrl": platform_base, "CaBundle": ca}, open(os.path.join(root, "ravo.json"), "w"))
    env = dict(os.environ, HOME=root + "/home", XDG_RUNTIME_DIR=root + "/run", XDG_DATA_HOME=root + "/home/data",
               XDG_CONFIG_HOME=root + "/home/config", RAVO_CONFIG=root + "/ravo.json")
    api = f"http://127.0.0.1:{port}"
    p = subprocess.Popen([client], env=env, stdout=subprocess.DEVNULL, stderr=open(root + "/ravo.err", "w"))
    try:
        wait(lambda: answers(api + "/version"), 30, "Ravo's start")
        t0 = time.perf_counter()
        reply = call(api + "/login", '{"username":"demo","password":"demo-password","otp":"",'
                                     '"isRememberMe":false,"isAutoLogin":false}')
        elapsed = (time.perf_counter() - t0) * 1000
        if '"resultCode":1' not in reply: sys.exit(f"the log-in failed: {reply}")
        listed = json.loads(call(api + "/notifications"))
        want = list(range(max(1, entries - KEPT + 1), entries + 1)) if side == "long" else []
        if [n["id"] for n in listed] != want:
            sys.exit(f"GET /notifications lists {len(listed)} entries, not the newest {len(want)}")
        return elapsed
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill(); p.wait()
        shutil.rmtree(root, ignore_errors=True)

times = {load: {"empty": [], "long": []} for load in loads}
load_before = os.getloadavg()
try:
    client = os.path.join(base, "Ravo")
    shutil.copy(ravo, client)
    empty = start_platform("empty", [])
    long = start_platform("long", [notification(i) for i in range(1, entries + 1)])
    print(f"long list: {entries} entries, {long[2] / 1e6:.1f} MB")
    for i in range(rounds):
        for load in (loads if i % 2 == 0 else loads[::-1]):
            loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(load)]
            try:
                sides = [("empty", empty), ("long", long)]
                for side, (url, ca, _) in (sides if i % 2 == 0 else sides[::-1]):
                    times[load][side].append(log_in(side, url, ca, i, load))
            finally:
                for b in loops: b.kill()
                for b in loops: b.wait()
finally:
    for p in processes:
        p.send_signal(signal.SIGTERM)
        p.wait()
    shutil.rmtree(base, ignore_errors=True)

load_after = os.getloadavg()
print(f"rounds: {rounds}; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} CPUs")
for load in loads:
    t = times[load]
    e, l = statistics.median(t["empty"]), statistics.median(t["long"])
    print(f"beside {load} busy loop{'' if load == 1 else 's'}: POST /login with an empty list: median {e:.0f} ms "
          f"(min {min(t['empty']):.0f}, max {max(t['empty']):.0f}); with {entries} entries: median {l:.0f} ms "
          f"(min {min(t['long']):.0f}, max {max(t['long']):.0f}); the list adds {l - e:.0f} ms (goal: under 1000 ms)")
PY

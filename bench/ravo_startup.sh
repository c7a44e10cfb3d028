#!/usr/bin/env bash
# Start-up time of the client core (exec until its local API answers) and its
# idle footprint afterwards (resident memory, CPU time over an idle spell),
# in a throw-away home without a user-interface program.
#
#   bench/ravo_startup.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build}/bin/Ravo
runs=${2:-10}
[ -x "$bin" ] || { echo "build $bin first"; exit 1; }
exec python3 - "$bin" "$runs" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

ravo, runs = sys.argv[1], int(sys.argv[2])
IDLE = 3.0  # seconds of idling measured

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1])

starts, rss, idle_cpu, threads = {"first": [], "warm": []}, [], [], []
for i in range(runs):
    root = tempfile.mkdtemp(prefix="ravo-bench-")
    try:
        for d in ("home", "run", "client"): os.makedirs(os.path.join(root, d), mode=0o700)
        shutil.copy(ravo, os.path.join(root, "client", "Ravo"))
        port = free_port()
        json.dump({"LocalApiPort": port}, open(os.path.join(root, "ravo.json"), "w"))
        env = dict(os.environ, HOME=root + "/home", XDG_RUNTIME_DIR=root + "/run",
                   XDG_DATA_HOME=root + "/home/data", XDG_CONFIG_HOME=root + "/home/config",
                   RAVO_CONFIG=root + "/ravo.json")
        for kind in ("first", "warm"):  # a fresh home, then the same home again
            t0 = time.perf_counter()
            p = subprocess.Popen([root + "/client/Ravo"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            while not answers(port):
                if p.poll() is not None: sys.exit("Ravo ended during start-up")
                time.sleep(0.001)
            starts[kind].append((time.perf_counter() - t0) * 1000)
            if kind == "warm":
                time.sleep(0.5)
                c0 = cpu_seconds(p.pid); time.sleep(IDLE); c1 = cpu_seconds(p.pid)
                idle_cpu.append((c1 - c0) * 1000)
                rss.append(rss_kib(p.pid) / 1024)
                threads.append(len(os.listdir(f"/proc/{p.pid}/task")))
            p.send_signal(signal.SIGTERM); p.wait(10)
    finally:
        shutil.rmtree(root, ignore_errors=True)

print(f"runs: {runs}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
for kind, label in (("first", "first start (fresh home)"), ("warm", "later start (same home)")):
    t = starts[kind]
    print(f"{label}, exec to local API answering: median {statistics.median(t):.1f} ms, "
          f"min {min(t):.1f}, max {max(t):.1f} (target < 150 ms)")
print(f"resident after start-up: median {statistics.median(rss):.1f} MiB (target < 40 MiB); threads {threads[0]}")
print(f"CPU while idle: median {statistics.median(idle_cpu):.1f} ms over {IDLE:.0f} s")
PY

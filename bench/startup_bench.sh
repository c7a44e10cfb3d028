#!/usr/bin/env bash
# Start-up of the client core against a bare libevent HTTP server
# (build/bench/http_bare), each timed from exec until its first HTTP answer
# to "GET /version" on a loopback port, in one run, the sides alternated.
#
#   bench/startup_bench.sh [build dir] [rounds]      (21 rounds by default)
#   BUSY="0 1" bench/startup_bench.sh                (quiet, and beside one busy loop)
#   BASE_BUILD=<build dir> bench/startup_bench.sh    (that build's Ravo too, in the same rounds)
#
# Each round makes a throw-away home and runs three starts: the bare server,
# Ravo in the fresh home (first start: the stores are created) and Ravo again
# in the same home (a later start); odd rounds start with the bare server,
# even ones with Ravo. Prints the median of each with the ratio to the bare
# server (goal: a later start at most 5x the bare server's) and the load;
# When the build has it, a third side, the same bare server made to load the
# client core's shared libraries (build/bench/http_bare_loaded), shows what
# the dynamic loader alone costs of the client's start. Then, after the last
# later start, the threads Ravo runs when it first
# answers, the shared libraries it has loaded (the dynamic loader's share of
# the start grows with them), its resident memory once started and its CPU
# time over an idle spell.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-21}
for program in "$build/bin/Ravo" "$build/bench/http_bare"; do
  [ -x "$program" ] || { echo "build $program first"; exit 1; }
done
base_ravo=
if [ -n "${BASE_BUILD:-}" ]; then
  base_ravo=$BASE_BUILD/bin/Ravo
  [ -x "$base_ravo" ] || { echo "build $base_ravo first"; exit 1; }
fi
loaded=$build/bench/http_bare_loaded
[ -x "$loaded" ] || loaded=
exec python3 - "$build/bin/Ravo" "$build/bench/http_bare" "$rounds" "${BUSY:-0}" "$base_ravo" "$loaded" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

ravo, bare, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
loads = [int(n) for n in sys.argv[4].split()]
base_ravo = sys.argv[5]
loaded = sys.argv[6]
POLL = 0.0002  # seconds between connection attempts

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

IDLE = 3.0  # seconds of idling measured

def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))

def shared_libraries(pid):
    names = {l.split()[-1] for l in open(f"/proc/{pid}/maps") if len(l.split()) >= 6}
    return sum(1 for n in names if n.endswith(".so") or ".so." in os.path.basename(n))

def footprint(pid):
    """Threads at the first answer, shared libraries, resident MiB and CPU ms over IDLE seconds after start-up."""
    at_answer = threads(pid)
    libraries = shared_libraries(pid)
    time.sleep(0.5)
    def cpu():
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    c0 = cpu(); time.sleep(IDLE); c1 = cpu()
    rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")) / 1024
    return at_answer, libraries, rss, (c1 - c0) * 1000

def start(argv, env, port, after=None):
    """Milliseconds from exec until the program answers; `after` sees the
    running program's pid; the program is ended after."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not answers(port):
        if p.poll() is not None: sys.exit(f"{argv[0]} ended during start-up")
        time.sleep(POLL)
    elapsed = (time.perf_counter() - t0) * 1000
    if after: after(p.pid)
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait()
    return elapsed

def busy_loops(n):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(n)]

def stop(loops):
    for b in loops: b.kill()
    for b in loops: b.wait()

base = tempfile.mkdtemp(prefix="ravo-startup-bench-")
times = {load: {"bare": [], "loaded": [], "first": [], "later": [], "base first": [], "base later": []}
         for load in loads}
idle = []
load_before = os.getloadavg()
try:
    client = os.path.join(base, "client")
    os.makedirs(client)
    shutil.copy(ravo, os.path.join(client, "Ravo"))
    if base_ravo:
        os.makedirs(os.path.join(base, "base"))
        shutil.copy(base_ravo, os.path.join(base, "base", "Ravo"))
    for i in range(rounds):
        for load in (loads if i % 2 == 0 else loads[::-1]):
            roots = []
            def home(name):
                root = os.path.join(base, f"round{i}-{load}-{name}")
                for d in ("home", "run"): os.makedirs(os.path.join(root, d), mode=0o700)
                port = free_port()
                json.dump({"LocalApiPort": port}, open(os.path.join(root, "ravo.json"), "w"))
                env = dict(os.environ, HOME=root + "/home", XDG_RUNTIME_DIR=root + "/run",
                           XDG_DATA_HOME=root + "/home/data", XDG_CONFIG_HOME=root + "/home/config",
                           RAVO_CONFIG=root + "/ravo.json")
                roots.append(root)
                return env, port
            t = times[load]
            def run_bare():
                env, port = home("bare")
                t["bare"].append(start([bare, str(port)], env, port))
            def run_loaded():
                env, port = home("loaded")
                t["loaded"].append(start([loaded, str(port)], env, port))
            def run_ravo():
                env, port = home("ravo")
                t["first"].append(start([client + "/Ravo"], env, port))
                last = i == rounds - 1 and load == loads[0]
                t["later"].append(start([client + "/Ravo"], env, port,
                                        (lambda pid: idle.append(footprint(pid))) if last else None))
            def run_base():
                env, port = home("base")
                t["base first"].append(start([base + "/base/Ravo"], env, port))
                t["base later"].append(start([base + "/base/Ravo"], env, port))
            sides = (run_bare, run_ravo) + ((run_loaded,) if loaded else ()) + ((run_base,) if base_ravo else ())
            loops = busy_loops(load)
            try:
                for side in (sides if i % 2 == 0 else sides[::-1]): side()
            finally:
                stop(loops)
            for root in roots: shutil.rmtree(root, ignore_errors=True)
finally:
    shutil.rmtree(base, ignore_errors=True)

load_after = os.getloadavg()
print(f"rounds: {rounds}; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after, "
      f"on {os.cpu_count()} CPUs")
for load in loads:
    t = times[load]
    b = statistics.median(t["bare"])
    print(f"beside {load} busy loop{'' if load == 1 else 's'}:")
    print(f"  bare libevent server, exec to first answer: median {b:.1f} ms "
          f"(min {min(t['bare']):.1f}, max {max(t['bare']):.1f})")
    if loaded:
        m = statistics.median(t["loaded"])
        later = statistics.median(t["later"])
        print(f"  the same server loading the client's shared libraries: median {m:.1f} ms "
              f"(min {min(t['loaded']):.1f}, max {max(t['loaded']):.1f}), {m / b:.1f}x the bare server; "
              f"Ravo's later start is {later / m:.1f}x this")
    kinds = [("first", "Ravo, first start (fresh home)"), ("later", "Ravo, later start (same home)")]
    if base_ravo:
        kinds += [("base first", "BASE_BUILD's Ravo, first start"), ("base later", "BASE_BUILD's Ravo, later start")]
    for kind, label in kinds:
        m = statistics.median(t[kind])
        print(f"  {label}: median {m:.1f} ms (min {min(t[kind]):.1f}, max {max(t[kind]):.1f}), "
              f"{m / b:.1f}x the bare server" + (" (goal: at most 5x)" if kind.endswith("later") else ""))
at_answer, libraries, rss, cpu_ms = idle[0]
print(f"Ravo after a later start (beside {loads[0]} busy loops): {at_answer} threads when it first answers, "
      f"{libraries} shared libraries loaded, resident {rss:.1f} MiB, CPU {cpu_ms:.0f} ms over {IDLE:.0f} s of idling")
PY

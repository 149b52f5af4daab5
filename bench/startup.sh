#!/usr/bin/env bash
# Start-up time and memory of `website` started automatically (manual flag
# 0, as the monitor and every self-restart start it), for one build or
# several side by side. Each of RUNS starts, over a laid-out server
# directory, is timed from the start of the process to the first
# connection it accepts on 127.0.0.1; after one answered GET the script
# reads VmRSS and VmHWM from /proc/<pid>/status and whether any Qt library
# or the window plugin is mapped, then stops the process with SIGTERM.
# Builds are measured interleaved, run by run, so a busy machine hurts them
# alike.
#
# Usage: bench/startup.sh [BUILD_DIR ...]   (default build-release; a build
#        without website_window.so is measured as it is)
# Environment: RUNS (default 30), PORT (default 18090). Only 127.0.0.1 is used.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
RUNS=${RUNS:-30} PORT=${PORT:-18090}
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$root/build-release")
for build in "${builds[@]}"; do
  if [ ! -x "$build/bin/website" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target website >/dev/null
  fi
done

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site" && echo hello > "$work/site/index.html"
servers=()
for i in "${!builds[@]}"; do
  server=$work/server$i
  scripts/layout "${builds[$i]}" "$server" 1 >/dev/null
  # One process per run: no self-restart in the middle of a measurement.
  printf '[General]\r\nRestart=0\r\n' > "$server/Pool/1/Restart.ini"
  servers+=("$server")
done

python3 - "$RUNS" "$PORT" "$work/site" "${servers[@]}" -- "${builds[@]}" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

runs, port, site = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
split = sys.argv.index("--")
servers, builds = sys.argv[4:split], sys.argv[split + 1:]

def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1

def one_start(server):
    program = f"{server}/Pool/1/Web_1"
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    start = time.perf_counter()
    proc = subprocess.Popen([program, str(port), site, server, "0"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready = None
    while time.perf_counter() - start < 30:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                ready = time.perf_counter() - start
                break
        except OSError:
            time.sleep(0.0005)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
    rss, hwm = status_kb(proc.pid, "VmRSS"), status_kb(proc.pid, "VmHWM")
    with open(f"/proc/{proc.pid}/maps") as f:
        maps = f.read()
    qt = "Qt6" in maps or "website_window" in maps
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        # Not what a server should do: keep its threads' stacks, then end it.
        trace = f"/tmp/zelmor-startup-hang-{proc.pid}.txt"
        os.system(f"gdb -p {proc.pid} -batch -ex 'thread apply all bt' > {trace} 2>&1")
        print(f"{server}: still running 10 s after SIGTERM; stacks in {trace}", file=sys.stderr)
        proc.kill()
        proc.wait()
    return ready, rss, hwm, qt

results = {b: [] for b in builds}
for _ in range(runs):
    for server, build in zip(servers, builds):
        results[build].append(one_start(server))

print(f"website, manual flag 0, {runs} starts each (ms to the first accepted connection; KiB)")
print(f"{'build':40} {'median ms':>9} {'min ms':>7} {'mean ms':>8} {'VmRSS':>7} {'VmHWM':>7}  Qt mapped")
for build in builds:
    r = results[build]
    ms = [x[0] * 1000 for x in r if x[0] is not None]
    print(f"{os.path.basename(os.path.normpath(build)):40} {statistics.median(ms):9.2f} {min(ms):7.2f} "
          f"{statistics.mean(ms):8.2f} {statistics.median(x[1] for x in r):7.0f} "
          f"{statistics.median(x[2] for x in r):7.0f}  {'yes' if any(x[3] for x in r) else 'no'}")
PY

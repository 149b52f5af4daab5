#!/usr/bin/env bash
# A self-restart with many idle keep-alive connections: for each COUNT,
# COUNT clients each have one request answered and wait; one more request
# reaches the hard threshold and the instance restarts at once. Once the
# old process has ended, every waiting client sends a second request on its
# connection. Prints how many were answered (all of them, when every idle
# connection was handed over to the successor), how many were lost, and how
# long the old process took from the threshold to its end.
#
# Needs: python3 and a Release build (built into build-release when
# missing). Only 127.0.0.1 is used. The clients need COUNT descriptors: the
# script raises its soft limit (ulimit -n) to the hard one.
# Environment: COUNTS (default "1000 5000"), PORT (18092), BUILD (build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
COUNTS=${COUNTS:-"1000 5000"} PORT=${PORT:-18092}
build=${BUILD:-$root/build-release}
[ -x "$build/bin/website" ] || { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null; cmake --build "$build" --target website >/dev/null; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
program=$work/server/Pool/1/Web_1
source bench/instances.sh
cleanup() { stop_all; rm -rf "$work"; }
trap cleanup EXIT

scripts/layout "$build" "$work/server" 1 >/dev/null
mkdir -p "$work/site" && printf 'hi\n' > "$work/site/a.txt"

echo "| idle connections | answered after the restart | lost | old process ended after |"
echo "|---|---|---|---|"
for count in $COUNTS; do
  stop_all
  rm -rf "$work/server/Pool/1/Customers" "$work/server/Pool/1/History"
  printf '[General]\r\nMaxConnections=%s\r\n' "$((count + 100))" > "$work/server/Pool/1/Global.ini"
  # The hard threshold is the request after the COUNT first ones; the
  # second requests stay below it in the successor.
  printf '[General]\r\nRestart=1\r\n[Condition]\r\nFreeTime=600\r\nRequestSize=0\r\nRequestCount=0\r\nForceWaitTime=0\r\nForceRequestSize=0\r\nForceRequestCount=%s\r\n' \
    "$((count + 1))" > "$work/server/Pool/1/Restart.ini"
  "$program" "$PORT" "$work/site" "$work/server" 0 >/dev/null 2>"$work/website.err" &
  first=$!
  for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT)).close()" 2>/dev/null && break; sleep 0.1; done
  python3 - "$first" "$PORT" "$count" <<'PY'
import os, select, socket, sys, time
first, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
REQUEST = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"

def answer_all(clients, deadline_s):
    """Waits for one whole answer ("hi\n" body) on each client; returns how many came."""
    pending = {c.fileno(): [c, b""] for c in clients}
    answered = 0
    deadline = time.time() + deadline_s
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    while pending and time.time() < deadline:
        for fd, _ in poller.poll(1000):
            client, got = pending[fd]
            chunk = b""
            try:
                chunk = client.recv(4096)
            except OSError:
                pass
            if not chunk:  # closed without an answer
                poller.unregister(fd)
                del pending[fd]
                continue
            got += chunk
            pending[fd][1] = got
            if got.endswith(b"\r\n\r\nhi\n"):
                answered += 1
                poller.unregister(fd)
                del pending[fd]
    return answered

clients = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
for c in clients:
    c.sendall(REQUEST)
first_round = answer_all(clients, 60)
if first_round != count:
    raise SystemExit(f"only {first_round} of {count} first requests answered")

# The threshold: the old process hands over and ends.
started = time.time()
trigger = socket.create_connection(("127.0.0.1", port))
trigger.sendall(REQUEST.replace(b"keep-alive", b"close"))
while os.path.exists(f"/proc/{first}") and time.time() - started < 120:
    try:
        if open(f"/proc/{first}/stat").read().split(") ")[1][0] == "Z":
            break
    except OSError:
        break
    time.sleep(0.01)
ended = time.time() - started

for c in clients:
    try:
        c.sendall(REQUEST)
    except OSError:
        pass
second_round = answer_all(clients, 60)
print(f"| {count} | {second_round} | {count - second_round} | {ended:.2f} s |")
PY
  wait "$first" 2>/dev/null || true
done

#!/usr/bin/env bash
# Static files while handler calls sleep: CALLS handler calls (an API path
# whose library sleeps SLEEP seconds each) are sent at once; while they sleep,
# GETS static requests of a small file are sent one after another, each on
# a keep-alive connection of its own. Prints the latency of the static
# answers while the calls sleep and without them, and when the handler
# calls came back (all together after about SLEEP seconds when each has a thread
# of its own).
#
# Needs: python3, a C compiler and a Release build (built into
# build-release when missing). Only 127.0.0.1 is used.
# Environment: CALLS (default 16), SLEEP (seconds, 5), GETS (200), PORT (18093),
# BUILD (build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
CALLS=${CALLS:-16} SLEEP=${SLEEP:-5} GETS=${GETS:-200} PORT=${PORT:-18093}
build=${BUILD:-$root/build-release}
[ -x "$build/bin/website" ] || { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null; cmake --build "$build" --target website >/dev/null; }

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; sleep 0.5; kill -9 "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

scripts/layout "$build" "$work/server" 1 >/dev/null
mkdir -p "$work/site" && printf 'hi\n' > "$work/site/a.txt"
printf '[General]\r\nRestart=0\r\n' > "$work/server/Pool/1/Restart.ini"
# The library whose call sleeps the seconds it is given (the tests' own).
cc -O2 -shared -fPIC -I include tests/e2e/sleep_handler.c -o "$work/server/DLL/sleep_handler.so"
cat > "$work/server/Pool/1/ApiDll.xml" <<'XML'
<Main><Api><sleep><Url>/sleep</Url><Link>sleep_handler.so</Link><Name>sleep_api</Name>
<Submit>s</Submit><Mime>txt</Mime><Expires>0</Expires></sleep></Api></Main>
XML
"$work/server/Pool/1/Web_1" "$PORT" "$work/site" "$work/server" 0 2>"$work/website.err" &
pid=$!
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT)).close()" 2>/dev/null && break; sleep 0.1; done

python3 - "$PORT" "$CALLS" "$SLEEP" "$GETS" <<'PY'
import socket, statistics, sys, threading, time
port, calls, seconds, gets = (int(a) for a in sys.argv[1:5])

def answer(sock, ending):
    got = b""
    while not got.endswith(ending):
        chunk = sock.recv(4096)
        if not chunk:
            return None
        got += chunk
    return got

def static_latencies(count):
    """Milliseconds of `count` GETs of a small file, one after another."""
    times = []
    for _ in range(count):
        started = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
        if answer(s, b"hi\n") is None:
            raise SystemExit("a static request was not answered")
        times.append((time.perf_counter() - started) * 1000)
        s.close()
    return times

def figures(times):
    times = sorted(times)
    return (f"median {statistics.median(times):.2f} ms, 99th {times[int(len(times) * 0.99) - 1]:.2f} ms, "
            f"max {times[-1]:.2f} ms")

quiet = static_latencies(gets)
returned = []
def call():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /sleep?s={seconds} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    answer(s, b"slept")
    returned.append(time.perf_counter() - began)
began = time.perf_counter()
threads = [threading.Thread(target=call) for _ in range(calls)]
for t in threads:
    t.start()
time.sleep(0.2)  # the calls are under way
busy = static_latencies(gets)
busy_end = time.perf_counter() - began
for t in threads:
    t.join()
print(f"static GETs, nothing else:           {figures(quiet)}")
print(f"static GETs, {calls} handler calls asleep: {figures(busy)}")
print(f"the {gets} static GETs ended {busy_end:.2f} s after the calls were sent; "
      f"the first handler call came back after {min(returned):.2f} s, the last after {max(returned):.2f} s")
PY

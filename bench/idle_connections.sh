#!/usr/bin/env bash
# Memory of idle keep-alive connections, plain and over TLS: the resident
# memory of `website` before, with COUNT keep-alive connections that each
# had one request answered and now wait, after they all closed, and with
# COUNT again (memory kept after the first round is used again). Prints kB
# and the cost per connection, for each kind in KINDS.
#
# Needs: python3, openssl and a Release build (built into build-release
# when missing). Only 127.0.0.1 is used.
# Environment: COUNT (default 2000), PORT (18091; TLS on the next port),
# BUILD (build-release), KINDS ("plain tls").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
COUNT=${COUNT:-2000} PORT=${PORT:-18091} KINDS=${KINDS:-"plain tls"}
TLS_PORT=$((PORT + 1))
build=${BUILD:-$root/build-release}
[ -x "$build/bin/website" ] || { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null; cmake --build "$build" --target website >/dev/null; }

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; sleep 0.5; kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

scripts/layout "$build" "$work/server" 1 >/dev/null
mkdir -p "$work/site" && printf 'hi\n' > "$work/site/a.txt"
printf '[General]\r\nRestart=0\r\n' > "$work/server/Pool/1/Restart.ini"
tests/support/make_certificates.sh "$work/certs" >/dev/null
printf '[General]\r\nMaxConnections=%s\r\n[Tls]\r\nPort=%s\r\nCertificate=%s\r\nKey=%s\r\n' \
  "$((COUNT + 100))" "$TLS_PORT" "$work/certs/chain.pem" "$work/certs/site.key" \
  > "$work/server/Pool/1/Global.ini"
"$work/server/Pool/1/Web_1" "$PORT" "$work/site" "$work/server" 0 2>"$work/website.err" &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/a.txt" && break; sleep 0.1; done

for kind in $KINDS; do
port=$PORT; [ "$kind" = tls ] && port=$TLS_PORT
echo "$kind:"
python3 - "$pid" "$port" "$COUNT" "$kind" "$work/certs/root.pem" <<'PY'
import resource, socket, ssl, sys, time
pid, port, count, kind, root = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
tls = ssl.create_default_context(cafile=root) if kind == "tls" else None
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 500)), hard))

def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def descriptors():
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))

def idle(n):
    clients = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
    if tls:
        clients = [tls.wrap_socket(c, server_hostname="localhost") for c in clients]
    for c in clients:
        c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n")
    for c in clients:
        got = b""
        while not got.endswith(b"hi\n"):
            chunk = c.recv(4096)
            if not chunk:
                raise SystemExit("a connection closed early")
            got += chunk
    return clients

def settle(limit):
    for _ in range(200):  # the server notices every close
        if descriptors() <= limit:
            break
        time.sleep(0.1)
    time.sleep(6)  # one sweep: memory of closed connections is handed back

for c in idle(100):  # warm up: the workers ran, connections came and went
    c.close()
base_fds = descriptors()
settle(base_fds)
before = rss_kb()
def with_idle_clients():
    """Resident memory while `count` idle connections wait; then they close."""
    clients = idle(count)
    time.sleep(2)  # one sweep of the server: what the burst left is handed back
    kb = rss_kb()
    for c in clients:
        c.close()
    return kb

loaded = with_idle_clients()
settle(base_fds)
after = rss_kb()
again = with_idle_clients()
print(f"  before_kB {before}")
print(f"  with_{count}_idle_kB {loaded}  ({(loaded - before) * 1024 / count:.0f} B per connection)")
print(f"  after_close_kB {after}  (kept {after - before} kB)")
print(f"  with_{count}_idle_again_kB {again}  ({(again - after) * 1024 / count:.0f} B per connection more)")
PY
done

#!/usr/bin/env bash
# System calls per request: `website` serves 2,000 sequential keep-alive GETs
# of a 1 KiB file on one connection while `strace -f -c` counts every system
# call of every thread. Prints the calls per request, the breakdown by call
# (with failures), and the files left in the connection's spool folder.
# TARGET=/dir/ counts a listing of 50 files instead; CLOSE=1 sends
# "Connection: close", so every request comes on a connection of its own
# (accept, spool folder, close included). With LATENCY=1 it also
# prints the single-connection latency of sequential keep-alive GETs (wrk,
# one thread, one connection) for `website` and nginx.
#
# Needs: strace curl (Debian packages), nginx and wrk for LATENCY=1, and a
# Release build (BUILD, built when missing). Only 127.0.0.1 is used.
# Environment (defaults in brackets): BUILD [build-release] REQUESTS [2000]
#   PORT [18090] NGINX_PORT [18091] LATENCY [0] DURATION [10] s per wrk run
#   TARGET [/small.html] CLOSE [0]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-$root/build-release}
REQUESTS=${REQUESTS:-2000}
PORT=${PORT:-18090}
NGINX_PORT=${NGINX_PORT:-18091}
LATENCY=${LATENCY:-0}
DURATION=${DURATION:-10}
TARGET=${TARGET:-/small.html}
CLOSE=${CLOSE:-0}
connection="keep-alive"; [ "$CLOSE" = 1 ] && connection="close"
tools="strace curl"; [ "$LATENCY" = 1 ] && tools="$tools nginx wrk"
for tool in $tools; do
  command -v $tool >/dev/null || { echo "missing $tool (apt-get install $tool)" >&2; exit 1; }
done
if [ ! -x "$BUILD/bin/website" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target website -j 2 >/dev/null
fi

work=$(mktemp -d /tmp/zelmor-syscalls-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A 1 KiB page and a folder of 50 files with an old time, and a server
# directory as the monitor lays it out; the restart policy is off so the run
# measures one process.
mkdir -p "$work/site/dir"
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/site/small.html"
for i in $(seq -w 1 50); do echo "file $i" > "$work/site/dir/file-$i.txt"; done
find "$work/site" -exec touch -d '2024-01-01 00:00:00 UTC' {} +
scripts/layout "$BUILD" "$work/server" 1 >/dev/null
printf '[General]\r\nRestart=0\r\n' > "$work/server/Pool/1/Restart.ini"
# Settings files as an operator's are: written long before the requests.
find "$work/server" -name '*.ini' -exec touch -d '2024-01-01 00:00:00 UTC' {} +
"$work/server/Pool/1/Web_1" "$PORT" "$work/site" "$work/server" 0 2>"$work/website.err" &
website=$!; pids+=("$website")
url="http://127.0.0.1:$PORT$TARGET"
for _ in $(seq 100); do curl -s -o /dev/null "$url" && break; sleep 0.1; done

# One curl, REQUESTS requests in a row: on one connection, or with CLOSE=1
# one connection each.
for _ in $(seq "$REQUESTS"); do echo "url = \"$url\""; echo "output = /dev/null"; done > "$work/urls"
run_requests() {
  curl -s -K "$work/urls" -H "Connection: $connection" -w '%{http_code} %{num_connects}\n' \
    > "$work/curl.out"
}
run_requests  # warm: settings parsed, pool threads started

strace -f -c -o "$work/strace.txt" -p "$website" 2>"$work/strace.err" &
tracer=$!; pids+=("$tracer")
# strace reports each attached thread on stderr; wait until all are held.
threads=$(ls /proc/"$website"/task | wc -l)
for _ in $(seq 100); do
  attached=$(grep -c 'attached' "$work/strace.err" 2>/dev/null || true)
  [ "${attached:-0}" -ge "$threads" ] && break
  sleep 0.1
done
run_requests
kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true

answered=$(awk '$1 == 200' "$work/curl.out" | wc -l)
connects=$(awk '{s += $2} END {print s}' "$work/curl.out")
echo "requests answered 200: $answered of $REQUESTS, new connections: $connects"
awk -v n="$REQUESTS" '
  /^-+ / { table = !table; next }
  table && NF >= 5 && $NF != "total" {
    calls = $4; errors = (NF == 6) ? $5 : 0
    rows[$NF] = calls; errs[$NF] = errors; total += calls
  }
  END {
    printf "system calls per request: %.1f\n", total / n
    printf "%-18s %10s %10s\n", "call", "per req", "failed"
    # Calls made fewer than once in 100 requests (timers, the connection
    # itself) are left out of the table but counted in the total.
    for (c in rows) if (rows[c] / n >= 0.01)
      printf "%-18s %10.2f %10.2f\n", c, rows[c] / n, errs[c] / n | "sort -k2,2nr"
  }' "$work/strace.txt"
# The measured connection is the newest spool folder; stamps in names are
# shown as <stamp>.
spool=$(ls -td "$work/server/Pool/1/Customers/"*/ | head -1)
echo "files in the connection's spool folder: $(ls "$spool" | sed 's/[0-9]\{14\}/<stamp>/' | sort | uniq -c |
  awk '{printf "%s%s", sep, $2 ($1 > 1 ? " x" $1 : ""); sep = ", "}')"

[ "$LATENCY" = 1 ] || exit 0
# Latency of one connection with one request at a time, website and nginx
# (one worker, access log on) serving the same file.
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NGINX_PORT; root $work/site; }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
pids+=("$!")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/small.html" && break; sleep 0.1; done
ticks() {  # utime+stime of the control (main) thread, and of all other threads
  local main=0 rest=0 t f
  for t in /proc/"$website"/task/*; do
    f=$(cat "$t/stat" 2>/dev/null) || continue; f=${f##*) }; set -- $f
    if [ "${t##*/}" = "$website" ]; then main=$((main + ${12} + ${13})); else rest=$((rest + ${12} + ${13})); fi
  done
  echo "$main $rest"
}
hz=$(getconf CLK_TCK)
echo "sequential keep-alive GETs of 1 KiB, one connection, ${DURATION}s per run:"
for server in website:$PORT nginx:$NGINX_PORT website:$PORT nginx:$NGINX_PORT; do
  read -r m0 w0 < <(ticks)
  out=$(wrk -t1 -c1 -d"${DURATION}s" --latency -H "Connection: keep-alive" \
    "http://127.0.0.1:${server#*:}/small.html")
  read -r m1 w1 < <(ticks)
  cpu=""
  if [ "${server%%:*}" = website ]; then
    n=$(echo "$out" | awk '/requests in/ {print $1}')
    cpu=$(awk -v m=$((m1 - m0)) -v w=$((w1 - w0)) -v n="$n" -v hz="$hz" 'BEGIN {
      printf "  control thread %.1f us/request, pool %.1f us/request", m / hz * 1e6 / n, w / hz * 1e6 / n }')
  fi
  echo "$out" | awk -v s="${server%%:*}" -v cpu="$cpu" '/^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
    /Requests\/sec/ {r = $2} END {printf "  %-8s p50 %-8s p99 %-8s req/s %-9s%s\n", s, p50, p99, r, cpu}'
done

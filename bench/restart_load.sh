#!/usr/bin/env bash
# Self-restarts under keep-alive load: DURATION seconds of wrk with CONNS
# keep-alive connections against an instance whose hard limit restarts it
# every COUNT requests after 1 s of grace (no soft thresholds; every
# successor restarts again). Prints how many restarts happened, wrk's socket
# errors and non-2xx answers (both should be 0: each successor takes the
# listening socket and the idle connections over) and the request rate.
#
# Needs: wrk (installed with apt-get when missing) and a Release build
# (built into build-release when missing). Only 127.0.0.1 is used.
# Environment: DURATION (s, default 20), CONNS (20), THREADS (2),
# COUNT (3000), PORT (18090), BUILD (build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
DURATION=${DURATION:-20} CONNS=${CONNS:-20} THREADS=${THREADS:-2} COUNT=${COUNT:-3000}
PORT=${PORT:-18090}
if ! command -v wrk >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq wrk >/dev/null
fi
build=${BUILD:-$root/build-release}
[ -x "$build/bin/website" ] || { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null; cmake --build "$build" --target website >/dev/null; }

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
program=$work/server/Pool/1/Web_1
source bench/instances.sh
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

scripts/layout "$build" "$work/server" 1 >/dev/null
mkdir -p "$work/site" && printf 'hello\n' > "$work/site/a.txt"
printf '[General]\r\nRestart=1\r\n[Condition]\r\nFreeTime=60\r\nRequestSize=0\r\nRequestCount=0\r\nForceWaitTime=1\r\nForceRequestSize=0\r\nForceRequestCount=%s\r\n' \
  "$COUNT" > "$work/server/Pool/1/Restart.ini"
"$program" "$PORT" "$work/site" "$work/server" 0 >/dev/null 2>"$work/website.err" &
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/a.txt" && break; sleep 0.1; done

# wrk sends no Connection header; the server answers such requests with
# "Connection: close", which wrk obeys, so keep-alive is asked for.
out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -H "Connection: keep-alive" "http://127.0.0.1:$PORT/a.txt" 2>&1)

# Every instance writes its history as it ends.
stop_all
restarts=$(cat "$work"/server/Pool/1/History/*/*.txt 2>/dev/null | grep -c "ZELMOR is restarting" || true)
answered=$(cat "$work"/server/Pool/1/History/*/*.txt 2>/dev/null | grep -c " GET /a.txt HTTP/1.1 200 OK " || true)

echo "$out" | sed 's/^/  wrk: /'
requests=$(echo "$out" | awk '/requests in/ {print $1}')
socket_errors=$(echo "$out" | awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}')
non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
echo "restarts ${restarts}"
echo "requests ${requests:-0} (history lines ${answered})"
echo "socket_errors ${socket_errors:-0}"
echo "non_2xx ${non2xx:-0}"
echo "requests_per_s $(echo "$out" | awk '/Requests\/sec/ {print $2}')"

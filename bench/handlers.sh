#!/usr/bin/env bash
# Requests per second and latency of the handler paths: an API call
# (GET /api/time?tz=8 through handler_api.so) and a 1 MiB multipart upload
# (POST /upload through handler_upload.so), each measured with wrk against a
# server directory laid out from examples/ (keep-alive, restart policy off).
#
# Needs: wrk curl (Debian packages) and a Release build with the handler
# libraries (made here when missing). Only 127.0.0.1 is used.
# Environment: DURATION (s, default 10), API_CONNS (32), UPLOAD_CONNS (4),
# THREADS (2), PORT (18090), BUILD (build dir, default build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
DURATION=${DURATION:-10} API_CONNS=${API_CONNS:-32} UPLOAD_CONNS=${UPLOAD_CONNS:-4}
THREADS=${THREADS:-2} PORT=${PORT:-18090}
for tool in wrk curl; do command -v $tool >/dev/null || { echo "missing $tool (apt-get install wrk curl)"; exit 1; }; done
build=${BUILD:-$root/build-release}
if [ ! -x "$build/bin/website" ] || [ ! -f "$build/lib/handler_api.so" ] || [ ! -f "$build/lib/handler_upload.so" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target website handler_api handler_upload >/dev/null
fi

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; sleep 0.5; kill -9 "$pid" 2>/dev/null || true; }; rm -rf "$work"; }
trap cleanup EXIT

scripts/layout "$build" "$work/server" 1 >/dev/null
mkdir -p "$work/site"
printf '[General]\r\nRestart=0\r\n' > "$work/server/Pool/1/Restart.ini"
"$work/server/Pool/1/Web_1" "$PORT" "$work/site" "$work/server" 0 2>"$work/website.err" &
pid=$!
base="http://127.0.0.1:$PORT"
for _ in $(seq 100); do curl -s -o /dev/null "$base/api/time" && break; sleep 0.1; done

# The upload body: one file field of 1 MiB, built once and sent by wrk.
boundary=zelmorbenchboundary
head -c $((1 << 20)) /dev/urandom > "$work/file.bin"
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="doc"; filename="bench.bin"\r\n' "$boundary"
  printf 'Content-Type: application/octet-stream\r\n\r\n'
  cat "$work/file.bin"
  printf -- '\r\n--%s--\r\n' "$boundary"
} > "$work/body.bin"
cat > "$work/upload.lua" <<LUA
local file = io.open("$work/body.bin", "rb")
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=$boundary"
LUA

# Sanity: both answer 200 and the upload arrives whole.
code=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/time?tz=8")
[ "$code" = 200 ] || { echo "api answered $code"; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Content-Type: multipart/form-data; boundary=$boundary" \
  --data-binary @"$work/body.bin" "$base/upload")
[ "$code" = 200 ] || { echo "upload answered $code"; exit 1; }
cmp -s "$work/file.bin" "$work/site/uploads/bench.bin" || { echo "upload arrived damaged"; exit 1; }

report() {  # name, wrk output
  echo "$2" | awk -v n="$1" '
    /Requests\/sec/ {rps=$2}
    /^ +Latency/ && !avg {avg=$2}
    /^ +50%/ {p50=$2} /^ +99%/ {p99=$2}
    / requests in / {count=$1}
    /Non-2xx/ {bad=$NF}
    END {printf "| %s | %s | %s | %s | %s | %s | %s |\n", n, rps, avg, p50, p99, count, (bad ? bad : 0)}'
}

echo "| case | req/s | latency avg | p50 | p99 | requests | non-2xx |"
echo "|---|---|---|---|---|---|---|"
out=$(wrk -t"$THREADS" -c"$API_CONNS" -d"${DURATION}s" --latency -H "Connection: keep-alive" \
  "$base/api/time?tz=8" 2>&1)
report "GET /api/time (c=$API_CONNS)" "$out"
out=$(wrk -t"$THREADS" -c"$UPLOAD_CONNS" -d"${DURATION}s" --latency -H "Connection: keep-alive" \
  -s "$work/upload.lua" "$base/upload" 2>&1)
report "POST /upload 1 MiB (c=$UPLOAD_CONNS)" "$out"

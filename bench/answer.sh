#!/usr/bin/env bash
# Requests per second of the bare answer path: `website` answering a GET of
# an empty file versus nginx answering `return 200` (1 worker, access log
# on), measured with wrk in one run, interleaved, keep-alive and with
# "Connection: close". Also prints the CPU time the server's control thread
# and its worker pool spent per request.
#
# Needs: nginx wrk curl (Debian packages) and a Release build (scripts/run
# or cmake -DCMAKE_BUILD_TYPE=Release). Only 127.0.0.1 is used.
# Environment: DURATION (s, default 10), ROUNDS (default 2), CONNS (50),
# THREADS (2), WEBSITE_PORT (18080), NGINX_PORT (18081).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
DURATION=${DURATION:-10} ROUNDS=${ROUNDS:-2} CONNS=${CONNS:-50} THREADS=${THREADS:-2}
WEBSITE_PORT=${WEBSITE_PORT:-18080} NGINX_PORT=${NGINX_PORT:-18081}
for tool in nginx wrk curl; do command -v $tool >/dev/null || { echo "missing $tool (apt-get install nginx wrk curl)"; exit 1; }; done
build=${BUILD:-$root/build-release}
[ -x "$build/bin/website" ] || { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null; cmake --build "$build" --target website >/dev/null; }

work=$(mktemp -d /tmp/zelmor-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; sleep 0.5; for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# website over a laid-out server directory; the restart policy is off so a
# long run measures one process.
scripts/layout "$build" "$work/server" 1 >/dev/null
mkdir -p "$work/site" && : > "$work/site/empty.txt"
printf '[General]\r\nRestart=0\r\n' > "$work/server/Pool/1/Restart.ini"
"$work/server/Pool/1/Web_1" "$WEBSITE_PORT" "$work/site" "$work/server" 0 2>"$work/website.err" &
website_pid=$!; pids+=("$website_pid")

mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  server { listen 127.0.0.1:$NGINX_PORT; location / { return 200; } }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
pids+=("$!")

for port in "$WEBSITE_PORT" "$NGINX_PORT"; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/empty.txt" && break; sleep 0.1; done
done

ticks() {  # utime+stime of the main thread, and of all other threads, of $1
  local main=0 rest=0 t f
  for t in /proc/"$1"/task/*; do
    f=$(cat "$t/stat" 2>/dev/null) || continue; f=${f##*) }; set -- $f
    if [ "${t##*/}" = "$website_pid" ]; then main=$((main + ${12} + ${13})); else rest=$((rest + ${12} + ${13})); fi
  done
  echo "$main $rest"
}
hz=$(getconf CLK_TCK)

run() {  # name port header
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" ${3:+-H "$3"} "http://127.0.0.1:$2/empty.txt" 2>&1)
  echo "$out" | awk -v n="$1" '/Requests\/sec/ {print n, $2}'
  echo "$out" | awk '/requests in/ {print "#requests", $1}'
}

echo "mode server req_per_s"
declare -A sum
for r in $(seq "$ROUNDS"); do
  for mode in keepalive close; do
    # wrk sends no Connection header; the server answers such requests with
    # "Connection: close", which wrk obeys, so keep-alive is asked for.
    header="Connection: keep-alive"; [ $mode = close ] && header="Connection: close"
    read -r m0 w0 < <(ticks "$website_pid")
    res=$(run website "$WEBSITE_PORT" "$header")
    read -r m1 w1 < <(ticks "$website_pid")
    rps=$(echo "$res" | awk '$1=="website"{print $2}'); n=$(echo "$res" | awk '$1=="#requests"{print $2}')
    echo "$mode website $rps  (control thread $(awk -v d=$((m1-m0)) -v n="$n" -v hz="$hz" 'BEGIN{printf "%.1f", d/hz*1e6/n}') us/request, pool $(awk -v d=$((w1-w0)) -v n="$n" -v hz="$hz" 'BEGIN{printf "%.1f", d/hz*1e6/n}') us/request)"
    sum[$mode,website]=$(awk -v a="${sum[$mode,website]:-0}" -v b="$rps" 'BEGIN{print a+b}')
    res=$(run nginx "$NGINX_PORT" "$header")
    rps=$(echo "$res" | awk '$1=="nginx"{print $2}')
    echo "$mode nginx $rps"
    sum[$mode,nginx]=$(awk -v a="${sum[$mode,nginx]:-0}" -v b="$rps" 'BEGIN{print a+b}')
  done
done
echo
echo "| mode | website req/s | nginx req/s | ratio |"
echo "|---|---|---|---|"
for mode in keepalive close; do
  awk -v m=$mode -v w="${sum[$mode,website]}" -v g="${sum[$mode,nginx]}" -v r="$ROUNDS" \
    'BEGIN{printf "| %s | %.0f | %.0f | %.2f |\n", m, w/r, g/r, (g>0 ? w/g : 0)}'
done

#!/usr/bin/env bash
# The monitor's supervision costs, over one monitor directory with 100
# registered sites: ten real ones (examples/site on loopback ports
# PORT_BASE..PORT_BASE+9, started automatically) and ninety with port 0
# marked to start automatically, so they are faulty from the start and every
# health pass looks at them too (and fails their recovery at once).
#
#   pass      the window thread's time per health pass (bench/monitor_pass,
#             PASSES passes back to back): mean, median, slowest
#   recovery  the real monitor, headless, with CheckInterval 1 and then 5:
#             an instance killed with SIGKILL ROUNDS times; milliseconds
#             until it serves again (the target is CheckInterval + 1 s)
#
# Needs: curl; a Release build with the benchmark programs (BUILD, default
# build-release, configured and built when missing). Every process started
# here is stopped by its id; only 127.0.0.1 is used.
# Environment: BUILD [build-release] PORT_BASE [28400] PASSES [200] ROUNDS [5]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-$root/build-release} PORT_BASE=${PORT_BASE:-28400}
PASSES=${PASSES:-200} ROUNDS=${ROUNDS:-5}
command -v curl >/dev/null || { echo "missing curl (apt-get install curl)"; exit 1; }
if [ ! -x "$BUILD/bench/monitor_pass" ] || [ ! -x "$BUILD/bin/monitor" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF \
    -DZELMOR_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target monitor website monitor_pass >/dev/null
fi

work=$(mktemp -d /tmp/zelmor-monitor-bench-XXXXXX)
server=$work/server
monitor_pid=
instances() {  # process ids whose executable lies under $server
  local p e
  for p in /proc/[0-9]*; do
    e=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$e" in "$server"/*) echo "${p#/proc/}" ;; esac
  done
}
cleanup() {
  [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null && wait "$monitor_pid" 2>/dev/null
  for p in $(instances); do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

scripts/layout "$BUILD" "$server" >/dev/null
{
  printf '[List]\r\nRun="'
  for i in $(seq -w 1 100); do printf 'S%s,' "$i"; done
  printf '"\r\n'
  for i in $(seq 1 100); do
    id=$(printf 'S%03d' "$i")
    if [ "$i" -le 10 ]; then port=$((PORT_BASE + i - 1)); else port=0; fi
    printf '[%s]\r\nName="site %s"\r\nPort=%s\r\nSource="%s"\r\nAutoRun=1\r\n' \
      "$id" "$i" "$port" "$root/examples/site"
  done
} > "$server/WebList.ini"
# No automatic cleaning while measuring.
websys() { printf '[General]\r\nAutoRunSrv=1\r\nCheckInterval=%s\r\n[Cache]\r\nClearAfterStarted=0\r\n' "$1" > "$server/Websys.ini"; }
serves() { curl -s -o /dev/null -m 1 "http://127.0.0.1:$1/"; }
instance_of() {  # the process id of site $1's instance, if one runs
  local p
  for p in $(instances); do
    if [ "$(readlink "/proc/$p/exe")" = "$server/Pool/$1/Web_$1" ]; then echo "$p"; fi
  done
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

echo "== pass: 100 sites, 10 running, 90 faulty with port 0"
websys 5
"$BUILD/bench/monitor_pass" "$server" "$PASSES" 2>/dev/null

for interval in 1 5; do
  echo "== recovery: CheckInterval $interval s, $ROUNDS kills"
  websys "$interval"
  QT_QPA_PLATFORM=offscreen "$server/monitor" 2>"$work/monitor.err" &
  monitor_pid=$!
  for i in $(seq 0 9); do
    for _ in $(seq 200); do serves $((PORT_BASE + i)) && break; sleep 0.05; done
  done
  for round in $(seq "$ROUNDS"); do
    site=$(( (round - 1) % 10 ))
    id=$(printf 'S%03d' $((site + 1)))
    port=$((PORT_BASE + site))
    old=$(instance_of "$id")
    start=$(now_ms)
    kill -9 $old
    while [ $(( $(now_ms) - start )) -lt 60000 ]; do
      new=$(instance_of "$id")
      if [ -n "$new" ] && [ "$new" != "$old" ] && serves "$port"; then break; fi
      sleep 0.01
    done
    if [ -n "$new" ] && [ "$new" != "$old" ]; then
      echo "  $id: serving again after $(( $(now_ms) - start )) ms"
    else
      echo "  $id: not back after 60 s (see $work/monitor.err)"
    fi
    sleep 1.3
  done
  kill "$monitor_pid"; wait "$monitor_pid" 2>/dev/null || true
  monitor_pid=
done

#!/usr/bin/env bash
# Static-file benchmark: `website`, nginx, lighttpd and h2o serve the same
# document root on 127.0.0.1, one worker (thread) each, access logs on, gzip
# level 1 for text, and wrk measures each case on each server in turn
# (interleaved round by round). Prints requests/s per server, the ratio of
# `website` to nginx and to the best peer (the fastest of the others in that
# case), and each server's CPU time per request, for:
#   small        1 KiB file, keep-alive
#   small_close  1 KiB file, "Connection: close" (a new connection each time)
#   mid_gzip     64 KiB JavaScript file with "Accept-Encoding: gzip"
#   big          10 MiB file (throughput)
#   big_range    a 64 KiB range of the 10 MiB file
#   dirlist      a directory listing of 50 files
#
# Keep-alive cases send "Connection: keep-alive" to every server: `website`
# keeps a connection only when asked, and says "Connection: close" otherwise,
# which makes wrk reconnect.
#
# With BASELINE set to the build folder of another `website` (an older
# commit), that one runs too, as the server "baseline", and the summary adds
# the ratio of `website` to it: a before/after in one run, on one machine
# in one state.
#
# Needs (Debian packages): nginx lighttpd lighttpd-mod-deflate h2o wrk curl;
# a Release build of `website` (BUILD, built when missing). Servers run as
# background jobs of this script under PREFIX and are stopped by process id
# on exit, when the website's spool folders are deleted too; no system
# configuration is touched.
#
# Environment (defaults in brackets):
#   BUILD [build-release]  PREFIX [fresh /tmp/zelmor-static-*]
#   DURATION [10] s per wrk run   ROUNDS [2]   CONNS ["50"]   THREADS [2]
#   SCENARIOS ["small small_close mid_gzip big big_range dirlist"]
#   SERVERS ["website nginx lighttpd h2o", and baseline with BASELINE]
#   GZIP_LEVEL [1] for nginx, lighttpd and h2o   BASELINE [unset]
#   WEBSITE_PORT [28282]  NGINX_PORT [28280]  LIGHTTPD_PORT [28281]
#   H2O_PORT [28283]  BASELINE_PORT [28284]
#   SETUP_ONLY [0]: 1 = lay out, start, print the sanity checks, stop.
#   IPV6 [0]: 1 = every server on ::1 instead of 127.0.0.1 (bench/servers.sh).
set -u -o pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/servers.sh

BUILD=${BUILD:-$root/build-release}
PREFIX=${PREFIX:-$(mktemp -d /tmp/zelmor-static-XXXXXX)}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-50}
THREADS=${THREADS:-2}
GZIP_LEVEL=${GZIP_LEVEL:-1}
SCENARIOS=${SCENARIOS:-"small small_close mid_gzip big big_range dirlist"}
BASELINE=${BASELINE:-}
default_servers="website nginx lighttpd h2o"
[ -n "$BASELINE" ] && default_servers="website baseline nginx lighttpd h2o"
SERVERS=${SERVERS:-$default_servers}
WEBSITE_PORT=${WEBSITE_PORT:-28282}
NGINX_PORT=${NGINX_PORT:-28280}
LIGHTTPD_PORT=${LIGHTTPD_PORT:-28281}
H2O_PORT=${H2O_PORT:-28283}
BASELINE_PORT=${BASELINE_PORT:-28284}
SETUP_ONLY=${SETUP_ONLY:-0}
DOCROOT=$PREFIX/docroot
OUT=$PREFIX/results
CLK_TCK=$(getconf CLK_TCK)

die() { echo "static.sh: $*" >&2; exit 1; }
for tool in wrk curl gzip cmp; do
  command -v $tool >/dev/null || die "missing $tool (apt-get install wrk curl)"
done
for s in $SERVERS; do
  case $s in nginx|lighttpd|h2o) command -v $s >/dev/null || die "missing $s (apt-get install $s)" ;; esac
done
build_website "$BUILD"
if [[ " $SERVERS " == *" baseline "* ]]; then
  [ -x "$BASELINE/bin/website" ] || die "BASELINE=$BASELINE holds no bin/website"
fi
mkdir -p "$OUT/raw" || die "cannot create $OUT"
chmod a+x "$PREFIX"   # lighttpd reads the docroot as www-data

declare -A PID PORT
# The website's spool folders (a few GB and a million small files after a
# run) go when the servers stop; the results stay. Left in place, their
# cached inodes slow every later run that creates files on this machine.
finish() {
  stop_started
  rm -rf "$PREFIX/website/Pool/1/Customers" "$PREFIX/baseline/Pool/1/Customers"
}
trap finish EXIT
trap 'echo interrupted >&2; exit 130' INT TERM

# ---------------------------------------------------------------- docroot
make_docroot() {
  rm -rf "$DOCROOT"; mkdir -p "$DOCROOT/dir"
  # small.html: exactly 1024 bytes of HTML
  local head tail
  head=$(printf '<!DOCTYPE html>\n<html><head><title>small</title></head><body>\n'
         for i in $(seq 1 33); do printf '<p>line %02d lorem ipsum</p>\n' "$i"; done; printf '<!-- ')
  tail=' -->
</body></html>
'
  { printf '%s' "$head"; printf '%*s' $((1024 - ${#head} - ${#tail})) '' | tr ' ' 'x'; printf '%s' "$tail"; } \
    > "$DOCROOT/small.html"
  [ "$(wc -c < "$DOCROOT/small.html")" = 1024 ] || die "small.html size"
  # mid.js: exactly 65536 bytes of compressible, deterministic script
  for i in $(seq 1 2000); do
    printf 'function handler_%d(req, res) { var n = req.count + %d; if (n > %d) { res.send("value-" + n); } return n * %d; }\n' \
      "$i" "$((i * 7 % 1000))" "$((i * 13 % 977))" "$((i % 17))"
  done | head -c 65536 > "$DOCROOT/mid.js"
  # big.bin: 10 MiB of random bytes (incompressible)
  head -c $((10 * 1024 * 1024)) /dev/urandom > "$DOCROOT/big.bin"
  # dir/: 50 small files, no index
  for i in $(seq -w 1 50); do printf 'file %s\n' "$i" > "$DOCROOT/dir/file-$i.txt"; done
  # Old, fixed times: nothing was written just now, so every server may
  # treat the files as settled.
  find "$DOCROOT" -exec touch -d '2024-01-01 00:00:00 UTC' {} +
  chmod -R a+rX "$DOCROOT"
}

# ---------------------------------------------------------------- servers
# website: a server directory laid out from examples/ (example Global.ini:
# gzip for text|.js|.json|.svg from 4 to 512 KiB, access log on).
# Up to 4,096 connections, as the peers below are given: a connection that
# asked for close keeps its place through the 500 ms pause before it is
# closed, so the example's 1,024 places would cap "Connection: close" at
# about 2,000 requests a second whatever the CPU time per request.
WEBSITE_SETTINGS=$'[General]\r\nMaxConnections=4096\r'
start_website() {
  start_laid_out_website "$BUILD" "$PREFIX/website" "$WEBSITE_PORT" "$DOCROOT" "$WEBSITE_SETTINGS"
  PID[website]=$WEBSITE_PID; PORT[website]=$WEBSITE_PORT
}

start_baseline() {
  start_laid_out_website "$BASELINE" "$PREFIX/baseline" "$BASELINE_PORT" "$DOCROOT" \
    "$WEBSITE_SETTINGS"
  PID[baseline]=$WEBSITE_PID; PORT[baseline]=$BASELINE_PORT
}

start_nginx() {
  start_nginx_in "$PREFIX/nginx" "$NGINX_PORT" "$DOCROOT" "    sendfile on;
    keepalive_requests 1000000;
    gzip on;
    gzip_comp_level $GZIP_LEVEL;
    gzip_min_length 4096;
    gzip_types text/plain text/css text/javascript application/javascript;"
  PID[nginx]=$NGINX_PID; PORT[nginx]=$NGINX_PORT
}

start_lighttpd() {
  local d=$PREFIX/lighttpd
  rm -rf "$d"; mkdir -p "$d"; chown www-data:www-data "$d"   # logs are opened after dropping root
  cat > "$d/lighttpd.conf" <<EOF
server.modules = ( "mod_deflate", "mod_dirlisting", "mod_accesslog" )
server.document-root = "$DOCROOT"
server.bind = "$( [ "$LOOPBACK" = ::1 ] && echo '[::1]' || echo 127.0.0.1 )"
server.port = $LIGHTTPD_PORT
server.username = "www-data"
server.groupname = "www-data"
server.errorlog = "$d/error.log"
server.max-fds = 8192
server.max-connections = 4096
server.max-keep-alive-requests = 1000000
server.network-backend = "sendfile"
accesslog.filename = "$d/access.log"
index-file.names = ( "index.html" )
dir-listing.activate = "enable"
mimetype.assign = (
  ".html" => "text/html", ".js" => "application/javascript", ".css" => "text/css",
  ".txt" => "text/plain", ".bin" => "application/octet-stream", "" => "application/octet-stream" )
deflate.mimetypes = ( "text/html", "text/plain", "text/css", "text/javascript", "application/javascript" )
deflate.allowed-encodings = ( "gzip" )
deflate.min-compress-size = 4096
deflate.compression-level = $GZIP_LEVEL
EOF
  lighttpd -D -f "$d/lighttpd.conf" > "$d/stdout.log" 2>&1 &
  PID[lighttpd]=$!; PORT[lighttpd]=$LIGHTTPD_PORT
  STARTED_PIDS+=("${PID[lighttpd]}")
}

# h2o: one thread, its own listing and on-the-fly gzip, access log on. It
# drops root for www-data, as lighttpd does.
start_h2o() {
  local d=$PREFIX/h2o
  rm -rf "$d"; mkdir -p "$d"; chown www-data:www-data "$d"
  cat > "$d/h2o.conf" <<EOF
num-threads: 1
user: www-data
pid-file: $d/h2o.pid
error-log: $d/error.log
access-log: $d/access.log
max-connections: 4096
compress-minimum-size: 4096
listen:
  host: "$LOOPBACK"
  port: $H2O_PORT
hosts:
  default:
    paths:
      /:
        file.dir: $DOCROOT
        file.dirlisting: ON
        compress:
          gzip: $GZIP_LEVEL
EOF
  h2o -c "$d/h2o.conf" > "$d/stdout.log" 2>&1 &
  PID[h2o]=$!; PORT[h2o]=$H2O_PORT
  STARTED_PIDS+=("${PID[h2o]}")
}

start_server() {
  local s=$1 port
  case $s in
    website) port=$WEBSITE_PORT ;; nginx) port=$NGINX_PORT ;; lighttpd) port=$LIGHTTPD_PORT ;;
    h2o) port=$H2O_PORT ;; baseline) port=$BASELINE_PORT ;;
    *) die "unknown server $s" ;;
  esac
  port_free "$port" || die "port $port busy"
  "start_$s"
  for _ in $(seq 100); do
    kill -0 "${PID[$s]}" 2>/dev/null || break
    curl -s -o /dev/null --max-time 1 "http://$URL_HOST:$port/small.html" && {
      echo "started $s pid ${PID[$s]} port $port"; return; }
    sleep 0.1
  done
  cat "$PREFIX/$s/"*.log >&2 2>/dev/null
  die "$s did not come up on $port"
}

# ---------------------------------------------------------------- scenarios
scn_path() { case $1 in small|small_close) echo /small.html;; mid_gzip) echo /mid.js;;
  big|big_range) echo /big.bin;; dirlist) echo /dir/;; *) die "unknown scenario $1";; esac; }
# Request headers of a case, one per line.
scn_headers() {
  case $1 in
    small_close) echo "Connection: close"; return ;;
    mid_gzip) echo "Accept-Encoding: gzip" ;;
    big_range) echo "Range: bytes=0-65535" ;;
  esac
  echo "Connection: keep-alive"
}
header_args() {  # wrk / curl -H arguments of a case, into the array HDR
  HDR=()
  local line
  while IFS= read -r line; do HDR+=(-H "$line"); done < <(scn_headers "$1")
}

# Checks every case once with curl: status, size, type, encoding, and that
# the bytes are right (the gzip body decompresses to mid.js; the range is
# the first 64 KiB of big.bin).
sanity() {
  local s=$1 port=${PORT[$1]} scn body verdict
  for scn in $SCENARIOS; do
    header_args "$scn"
    body=$OUT/raw/sanity_${s}_$scn
    curl -s --max-time 10 "${HDR[@]}" -D "$body.head" -o "$body" "http://$URL_HOST:$port$(scn_path "$scn")" \
      -w "$s $scn status=%{http_code} bytes=%{size_download} type=%{content_type}" || printf '%s %s curl failed' "$s" "$scn"
    verdict=ok
    case $scn in
      small|small_close) cmp -s "$body" "$DOCROOT/small.html" || verdict=WRONG ;;
      mid_gzip) gzip -dc < "$body" 2>/dev/null | cmp -s - "$DOCROOT/mid.js" || verdict=WRONG ;;
      big) cmp -s "$body" "$DOCROOT/big.bin" || verdict=WRONG ;;
      big_range) head -c 65536 "$DOCROOT/big.bin" | cmp -s - "$body" || verdict=WRONG ;;
      dirlist) grep -q 'file-50.txt' "$body" || verdict=WRONG ;;
    esac
    printf ' enc=%s body=%s\n' \
      "$(tr -d '\r' < "$body.head" | awk -F': ' 'tolower($1)=="content-encoding"{print $2}')" "$verdict"
  done
}

cat > "$PREFIX/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d bytes=%d duration_us=%d errors=%d non2xx3xx=%d p99_us=%d\n",
    summary.requests, summary.bytes, summary.duration, e.connect + e.read + e.write + e.timeout,
    e.status, latency:percentile(99)))
end
EOF

run_one() {  # server scenario conns round
  local s=$1 scn=$2 c=$3 r=$4 raw line t0 t1
  raw=$OUT/raw/${s}_${scn}_c${c}_r${r}.txt
  header_args "$scn"
  t0=$(cpu_ticks "${PID[$s]}")
  timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$c" -d"${DURATION}s" -s "$PREFIX/report.lua" \
    "${HDR[@]}" "http://$URL_HOST:${PORT[$s]}$(scn_path "$scn")" > "$raw" 2>&1
  t1=$(cpu_ticks "${PID[$s]}")
  line=$(grep '^RESULT' "$raw") || { echo "wrk failed: $raw" >&2; return; }
  local requests bytes duration_us errors non2xx3xx p99_us
  eval "$(echo "${line#RESULT }" | tr ' ' '\n')"
  awk -v r="$r" -v c="$c" -v s="$s" -v scn="$scn" -v req="$requests" -v bytes="$bytes" \
      -v us="$duration_us" -v err="$errors" -v bad="$non2xx3xx" -v p99="$p99_us" \
      -v cpu="$((t1 - t0))" -v hz="$CLK_TCK" -v d="$DURATION" 'BEGIN {
        t = us / 1e6
        printf "%d\t%d\t%s\t%s\t%.0f\t%.1f\t%d\t%d\t%.2f\t%.0f\n", r, c, s, scn, req / t,
          bytes / t / 1048576, err, bad, p99 / 1000, 100 * cpu / hz / d }' | tee -a "$OUT/results.tsv"
}

# Median requests/s per server and case; the ratio of `website` (and of a
# baseline) to nginx and to the best peer; then the median CPU time of each
# server per request (the server's user and system time over the run,
# divided by the requests it answered).
summarize() {
  awk -F'\t' -v SCN="$SCENARIOS" -v SRV="$SERVERS" -v CON="$CONNS" '
    NR > 1 { k = $4 SUBSEP $2 SUBSEP $3; m = ++n[k]; rq[k, m] = $5; bad[k] += $7 + $8
             us[k, m] = $5 > 0 ? $10 / 100 * 1e6 / $5 : 0 }
    function med(a, k, m,   i, j, t, v) { for (i = 1; i <= m; i++) v[i] = a[k, i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2 }
    function ours(s) { return s == "website" || s == "baseline" }
    END {
      nc = split(CON, C, " "); ns = split(SCN, S, " "); nv = split(SRV, V, " ")
      has_nginx = has_base = 0
      for (d = 1; d <= nv; d++) { if (V[d] == "nginx") has_nginx = 1; if (V[d] == "baseline") has_base = 1 }
      printf "| case | conns |"; cols = 0
      for (d = 1; d <= nv; d++) { printf " %s req/s |", V[d]; cols++ }
      for (d = 1; d <= nv; d++) if (ours(V[d])) {
        if (has_nginx) { printf " %s / nginx |", V[d]; cols++ }
        printf " %s / best peer |", V[d]; cols++ }
      if (has_base) { printf " website / baseline |"; cols++ }
      printf " best peer | errors |\n|---|---|"; for (d = 1; d <= cols + 2; d++) printf "---|"; printf "\n"
      for (a = 1; a <= nc; a++) for (b = 1; b <= ns; b++) {
        printf "| %s | %s |", S[b], C[a]; errors = ""; best = 0; bestname = "-"
        for (d = 1; d <= nv; d++) { k = S[b] SUBSEP C[a] SUBSEP V[d]; x[V[d]] = n[k] ? med(rq, k, n[k]) : 0
          printf " %.0f |", x[V[d]]; if (bad[k]) errors = errors " " V[d] ":" bad[k]
          if (!ours(V[d]) && x[V[d]] > best) { best = x[V[d]]; bestname = V[d] } }
        for (d = 1; d <= nv; d++) if (ours(V[d])) {
          if (has_nginx) printf " %s |", x["nginx"] ? sprintf("%.2f", x[V[d]] / x["nginx"]) : "-"
          printf " **%s** |", best ? sprintf("%.2f", x[V[d]] / best) : "-" }
        if (has_base) printf " %s |", x["baseline"] ? sprintf("%.2f", x["website"] / x["baseline"]) : "-"
        printf " %s | %s |\n", bestname, errors == "" ? "0" : errors }
      printf "\nserver CPU time per request, microseconds (median of the rounds):\n\n| case | conns |"
      for (d = 1; d <= nv; d++) printf " %s |", V[d]
      printf "\n|---|---|"; for (d = 1; d <= nv; d++) printf "---|"; printf "\n"
      for (a = 1; a <= nc; a++) for (b = 1; b <= ns; b++) {
        printf "| %s | %s |", S[b], C[a]
        for (d = 1; d <= nv; d++) { k = S[b] SUBSEP C[a] SUBSEP V[d]
          printf " %s |", n[k] ? sprintf("%.1f", med(us, k, n[k])) : "-" }
        printf "\n" } }' "$OUT/results.tsv"
}

# ---------------------------------------------------------------- main
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)  host: $(uname -srm), nproc=$(nproc)"
  echo "nginx: $(nginx -v 2>&1 | cut -d/ -f2)  lighttpd: $(lighttpd -v 2>&1 | head -1 | cut -d' ' -f1)" \
    " h2o: $(h2o -v 2>/dev/null | head -1 | cut -d' ' -f3)"
  [ -z "$BASELINE" ] || echo "baseline: $BASELINE ($(cat "$BASELINE/COMMIT" 2>/dev/null || echo unknown commit))"
  echo "DURATION=$DURATION ROUNDS=$ROUNDS CONNS='$CONNS' THREADS=$THREADS GZIP_LEVEL=$GZIP_LEVEL"
} | tee "$OUT/meta.txt"
make_docroot
for s in $SERVERS; do start_server "$s"; done
for s in $SERVERS; do sanity "$s"; done | tee "$OUT/sanity.txt"
[ "$SETUP_ONLY" = 1 ] && exit 0

printf 'round\tconns\tserver\tcase\treq_s\tMiB_s\terrors\tnon2xx3xx\tp99_ms\tserver_cpu_pct\n' > "$OUT/results.tsv"
for r in $(seq 1 "$ROUNDS"); do
  for c in $CONNS; do
    for scn in $SCENARIOS; do
      for s in $SERVERS; do run_one "$s" "$scn" "$c" "$r"; sleep 1; done
    done
  done
done
stop_started
echo
summarize | tee "$OUT/summary.md"
echo "results in $OUT"

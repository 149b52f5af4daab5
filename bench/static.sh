#!/usr/bin/env bash
# Static-file benchmark: `website`, nginx and lighttpd serve the same
# document root on 127.0.0.1, one worker each, access logs on, gzip level 1
# for text, and wrk measures each case on each server in turn (interleaved
# round by round). Prints requests/s per server and the ratio to nginx for:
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
# Needs (Debian packages): nginx lighttpd wrk curl; a Release build of
# `website` (BUILD, built when missing). Servers run as background jobs of
# this script under PREFIX and are stopped by process id on exit, when the
# website's spool folders are deleted too; no system configuration is
# touched.
#
# Environment (defaults in brackets):
#   BUILD [build-release]  PREFIX [fresh /tmp/zelmor-static-*]
#   DURATION [10] s per wrk run   ROUNDS [2]   CONNS ["50"]   THREADS [2]
#   SCENARIOS ["small small_close mid_gzip big big_range dirlist"]
#   SERVERS ["website nginx lighttpd"]   GZIP_LEVEL [1] for nginx and lighttpd
#   WEBSITE_PORT [28282]  NGINX_PORT [28280]  LIGHTTPD_PORT [28281]
#   SETUP_ONLY [0]: 1 = lay out, start, print the sanity checks, stop.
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
SERVERS=${SERVERS:-"website nginx lighttpd"}
WEBSITE_PORT=${WEBSITE_PORT:-28282}
NGINX_PORT=${NGINX_PORT:-28280}
LIGHTTPD_PORT=${LIGHTTPD_PORT:-28281}
SETUP_ONLY=${SETUP_ONLY:-0}
DOCROOT=$PREFIX/docroot
OUT=$PREFIX/results
CLK_TCK=$(getconf CLK_TCK)

die() { echo "static.sh: $*" >&2; exit 1; }
for tool in nginx lighttpd wrk curl gzip cmp; do
  command -v $tool >/dev/null || die "missing $tool (apt-get install nginx lighttpd wrk curl)"
done
build_website "$BUILD"
mkdir -p "$OUT/raw" || die "cannot create $OUT"
chmod a+x "$PREFIX"   # lighttpd reads the docroot as www-data

declare -A PID PORT
# The website's spool folders (a few GB and a million small files after a
# run) go when the servers stop; the results stay. Left in place, their
# cached inodes slow every later run that creates files on this machine.
finish() {
  stop_started
  rm -rf "$PREFIX/website/Pool/1/Customers"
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
start_website() {
  start_laid_out_website "$BUILD" "$PREFIX/website" "$WEBSITE_PORT" "$DOCROOT"
  PID[website]=$WEBSITE_PID; PORT[website]=$WEBSITE_PORT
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
server.bind = "127.0.0.1"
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

start_server() {
  local s=$1 port
  case $s in
    website) port=$WEBSITE_PORT ;; nginx) port=$NGINX_PORT ;; lighttpd) port=$LIGHTTPD_PORT ;;
    *) die "unknown server $s" ;;
  esac
  port_free "$port" || die "port $port busy"
  "start_$s"
  for _ in $(seq 100); do
    kill -0 "${PID[$s]}" 2>/dev/null || break
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/small.html" && {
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
    curl -s --max-time 10 "${HDR[@]}" -D "$body.head" -o "$body" "http://127.0.0.1:$port$(scn_path "$scn")" \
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
    "${HDR[@]}" "http://127.0.0.1:${PORT[$s]}$(scn_path "$scn")" > "$raw" 2>&1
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

# Median requests/s per server and case, and each server's ratio to nginx.
summarize() {
  awk -F'\t' -v SCN="$SCENARIOS" -v SRV="$SERVERS" -v CON="$CONNS" '
    NR > 1 { k = $4 SUBSEP $2 SUBSEP $3; m = ++n[k]; rq[k, m] = $5; mb[k, m] = $6; bad[k] += $7 + $8 }
    function med(k, m,   i, j, t, v) { for (i = 1; i <= m; i++) v[i] = rq[k, i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2 }
    END {
      nc = split(CON, C, " "); ns = split(SCN, S, " "); nv = split(SRV, V, " ")
      printf "| case | conns |"; for (d = 1; d <= nv; d++) printf " %s req/s |", V[d]
      for (d = 1; d <= nv; d++) if (V[d] != "nginx") printf " %s / nginx |", V[d]
      printf " errors |\n|---|---|"; for (d = 1; d <= 2 * nv - 1; d++) printf "---|"; printf "---|\n"
      for (a = 1; a <= nc; a++) for (b = 1; b <= ns; b++) {
        printf "| %s | %s |", S[b], C[a]; errors = ""
        for (d = 1; d <= nv; d++) { k = S[b] SUBSEP C[a] SUBSEP V[d]; x[d] = n[k] ? med(k, n[k]) : 0
          printf " %.0f |", x[d]; if (bad[k]) errors = errors " " V[d] ":" bad[k]
          if (V[d] == "nginx") ng = x[d] }
        for (d = 1; d <= nv; d++) if (V[d] != "nginx") printf " %s |", ng ? sprintf("%.2f", x[d] / ng) : "-"
        printf " %s |\n", errors == "" ? "0" : errors } }' "$OUT/results.tsv"
}

# ---------------------------------------------------------------- main
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)  host: $(uname -srm), nproc=$(nproc)"
  echo "nginx: $(nginx -v 2>&1 | cut -d/ -f2)  lighttpd: $(lighttpd -v 2>&1 | head -1 | cut -d' ' -f1)"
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

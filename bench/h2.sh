#!/usr/bin/env bash
# HTTP/2 benchmark: `website`, nginx (http2 on) and h2o serve the same files
# over TLS with the same ECDSA P-256 certificate (a throwaway CA made for
# the run), one worker each, access logs on, on 127.0.0.1. h2load measures
# each case on each server in turn, in one run:
#   small  a 1 KiB file                                goal >= 0.5 of nginx
#   page   a page of 30 assets (1 to 30 KiB), each asked in turn
#                               goal: ahead of HTTP/1.1 over TLS (page-h1)
#   page-h1  the same 30 assets over HTTP/1.1 and TLS (h2load --h1), one
#          request at a time on each kept-alive connection, as browsers ask
# with `h2load -n REQUESTS -c CONNS -m STREAMS` (200000, 50, 10). Prints
# requests/s, the server's CPU time per request and the ratios.
#
# Needs (Debian packages): nginx h2o nghttp2-client curl openssl; a Release
# build of `website` (BUILD, built when missing). Servers run as background
# jobs under PREFIX and are stopped by process id on exit.
#
# Environment (defaults in brackets):
#   BUILD [build-release]  PREFIX [fresh /tmp/zelmor-h2-*]  REQUESTS [200000]
#   CONNS [50]  STREAMS [10]  SERVERS ["website nginx h2o"]
#   WEBSITE_PORT [first free from 28482] (HTTPS; its plain port the next
#   free one)  NGINX_PORT, H2O_PORT [the next free ones]
set -u -o pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

. bench/servers.sh

BUILD=${BUILD:-$root/build-release}
PREFIX=${PREFIX:-$(mktemp -d /tmp/zelmor-h2-XXXXXX)}
REQUESTS=${REQUESTS:-200000}
CONNS=${CONNS:-50}
STREAMS=${STREAMS:-10}
SERVERS=${SERVERS:-"website nginx h2o"}
DOCROOT=$PREFIX/docroot
CERTS=$PREFIX/certs
OUT=$PREFIX/results
CLK_TCK=$(getconf CLK_TCK)
ASSETS=30

die() { echo "h2.sh: $*" >&2; exit 1; }
for tool in nginx h2o h2load curl openssl cmp; do
  command -v $tool >/dev/null || die "missing $tool (apt-get install nginx h2o nghttp2-client curl openssl)"
done
build_website "$BUILD"
mkdir -p "$OUT/raw" "$DOCROOT/page" || die "cannot create $OUT"
chmod a+x "$PREFIX"   # the servers' workers read the files as an unprivileged user

WEBSITE_PORT=$(free_port "${WEBSITE_PORT:-28482}")
WEBSITE_PLAIN_PORT=$(free_port $((WEBSITE_PORT + 1)))
NGINX_PORT=$(free_port "${NGINX_PORT:-$((WEBSITE_PLAIN_PORT + 1))}")
NGINX_PLAIN_PORT=$(free_port $((NGINX_PORT + 1)))
H2O_PORT=$(free_port "${H2O_PORT:-$((NGINX_PLAIN_PORT + 1))}")
[ "$(printf '%s\n' "$WEBSITE_PORT" "$WEBSITE_PLAIN_PORT" "$NGINX_PORT" "$NGINX_PLAIN_PORT" "$H2O_PORT" | sort -u | wc -l)" = 5 ] \
  || die "ports collide: give WEBSITE_PORT, NGINX_PORT and H2O_PORT apart"

declare -A PID PORT
finish() {
  stop_started
  rm -rf "$PREFIX/website/Pool/1/Customers"
}
trap finish EXIT
trap 'echo interrupted >&2; exit 130' INT TERM

# ---------------------------------------------------------------- files
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 > "$DOCROOT/small.html"
page_urls() {  # the 30 assets of the page on port $1
  local i
  for i in $(seq 1 $ASSETS); do echo "https://localhost:$1/page/asset$i.js"; done
}
for i in $(seq 1 $ASSETS); do
  head -c $((i * 1024)) /dev/urandom | base64 -w 64 | head -c $((i * 1024)) > "$DOCROOT/page/asset$i.js"
done
find "$DOCROOT" -exec touch -d '2024-01-01 00:00:00 UTC' {} +
chmod -R a+rX "$DOCROOT"
"$root/tests/support/make_certificates.sh" "$CERTS" || die "cannot make certificates"
chmod a+r "$CERTS"/*

# ---------------------------------------------------------------- servers
start_website() {
  start_laid_out_website "$BUILD" "$PREFIX/website" "$WEBSITE_PLAIN_PORT" "$DOCROOT" \
    "$(printf '[Tls]\r\nPort=%s\r\nCertificate=%s\r\nKey=%s\r\nHttp2=1\r\n' \
         "$WEBSITE_PORT" "$CERTS/chain.pem" "$CERTS/site.key")"
  PID[website]=$WEBSITE_PID; PORT[website]=$WEBSITE_PORT
}

# nginx 1.22 turns HTTP/2 on by the listen parameter.
start_nginx() {
  start_nginx_in "$PREFIX/nginx" "$NGINX_PLAIN_PORT" "$DOCROOT" "
    sendfile on;
    keepalive_requests 1000000;
    http2_max_requests 1000000;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    ssl_session_cache shared:SSL:10m;
    server {
        listen 127.0.0.1:$NGINX_PORT ssl http2;
        ssl_certificate $CERTS/chain.pem;
        ssl_certificate_key $CERTS/site.key;
        root $DOCROOT;
    }"
  PID[nginx]=$NGINX_PID; PORT[nginx]=$NGINX_PORT
}

# h2o: one thread, access log on; it drops root for www-data.
start_h2o() {
  local d=$PREFIX/h2o
  rm -rf "$d"; mkdir -p "$d"; chown www-data:www-data "$d" 2>/dev/null
  cat > "$d/h2o.conf" <<EOF
num-threads: 1
$( [ "$(id -u)" = 0 ] && echo "user: www-data" )
pid-file: $d/h2o.pid
error-log: $d/error.log
access-log: $d/access.log
max-connections: 4096
listen:
  host: 127.0.0.1
  port: $H2O_PORT
  ssl:
    certificate-file: $CERTS/chain.pem
    key-file: $CERTS/site.key
hosts:
  default:
    paths:
      /:
        file.dir: $DOCROOT
EOF
  h2o -c "$d/h2o.conf" > "$d/stdout.log" 2>&1 &
  PID[h2o]=$!; PORT[h2o]=$H2O_PORT
  STARTED_PIDS+=("${PID[h2o]}")
}

start_server() {
  local s=$1
  "start_$s"
  for _ in $(seq 100); do
    kill -0 "${PID[$s]}" 2>/dev/null || break
    if curl -sf --http2 -o "$OUT/raw/sanity_$s" --max-time 5 --cacert "$CERTS/root.pem" \
         -w '%{http_version}' "https://localhost:${PORT[$s]}/small.html" > "$OUT/raw/version_$s"; then
      cmp -s "$OUT/raw/sanity_$s" "$DOCROOT/small.html" || die "$s serves wrong bytes"
      [ "$(cat "$OUT/raw/version_$s")" = 2 ] || die "$s does not answer over HTTP/2"
      echo "started $s pid ${PID[$s]} https port ${PORT[$s]}"
      return
    fi
    sleep 0.1
  done
  cat "$PREFIX/$s/"*.log >&2 2>/dev/null
  die "$s did not come up on ${PORT[$s]}"
}

# ---------------------------------------------------------------- runs
run_one() {  # server case
  local s=$1 name=$2 raw t0 t1 urls args=(-n "$REQUESTS" -c "$CONNS" -m "$STREAMS")
  case $name in
    small) urls=("https://localhost:${PORT[$s]}/small.html") ;;
    page) mapfile -t urls < <(page_urls "${PORT[$s]}") ;;
    # Kept alive, as browsers ask.
    page-h1) mapfile -t urls < <(page_urls "${PORT[$s]}")
             args=(--h1 -H "Connection: keep-alive" -n "$REQUESTS" -c "$CONNS" -m 1) ;;
  esac
  raw=$OUT/raw/${s}_${name}.txt
  t0=$(cpu_ticks "${PID[$s]}")
  timeout 600 h2load "${args[@]}" "${urls[@]}" > "$raw" 2>&1
  t1=$(cpu_ticks "${PID[$s]}")
  local rps done failed
  rps=$(awk '/^finished in/ { print $4 }' "$raw")
  done=$(awk '/^requests:/ { print $8 }' "$raw")
  failed=$(awk '/^requests:/ { print $12 + $14 }' "$raw")
  [ -n "$rps" ] || { echo "h2load failed: $raw" >&2; return; }
  awk -v s="$s" -v n="$name" -v rps="$rps" -v done="$done" -v failed="$failed" \
      -v cpu="$((t1 - t0))" -v hz="$CLK_TCK" 'BEGIN {
        printf "%s\t%s\t%.0f\t%.1f\t%d\n", s, n, rps, done ? 1e6 * cpu / hz / done : 0, failed }' \
    | tee -a "$OUT/results.tsv"
}

summarize() {
  awk -F'\t' 'NR > 1 { rps[$1, $2] = $3; cpu[$1, $2] = $4; bad[$1, $2] = $5; seen[$1] = 1 }
    END {
      print "| case | website req/s | nginx req/s | h2o req/s | website / nginx | website / h2o | website CPU us/req | nginx | h2o | failed |"
      print "|---|---|---|---|---|---|---|---|---|---|"
      n = split("small page page-h1", C, " ")
      for (i = 1; i <= n; i++) {
        c = C[i]; w = rps["website", c]; x = rps["nginx", c]; h = rps["h2o", c]
        printf "| %s | %.0f | %.0f | %.0f | %s | %s | %.1f | %.1f | %.1f | %d |\n", c, w, x, h,
          x ? sprintf("%.2f", w / x) : "-", h ? sprintf("%.2f", w / h) : "-",
          cpu["website", c], cpu["nginx", c], cpu["h2o", c],
          bad["website", c] + bad["nginx", c] + bad["h2o", c] }
      small = rps["nginx", "small"] ? rps["website", "small"] / rps["nginx", "small"] : 0
      printf "\nsmall file: website / nginx %.2f, goal >= 0.50: %s\n", small, (small >= 0.5 ? "met" : "SHORT")
      page = rps["website", "page-h1"] ? rps["website", "page"] / rps["website", "page-h1"] : 0
      printf "30-asset page: website over HTTP/2 / over HTTP/1.1 %.2f, goal > 1: %s\n", page,
        (page > 1 ? "met" : "SHORT") }' "$OUT/results.tsv"
}

# ---------------------------------------------------------------- main
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)  host: $(uname -srm), nproc=$(nproc)"
  echo "nginx: $(nginx -v 2>&1 | cut -d/ -f2)  h2o: $(h2o -v 2>/dev/null | head -1 | cut -d' ' -f3)" \
       " h2load: $(h2load --version 2>/dev/null | head -1 | awk '{print $NF}')"
  echo "REQUESTS=$REQUESTS CONNS=$CONNS STREAMS=$STREAMS"
} | tee "$OUT/meta.txt"
printf 'server\tcase\treq_s\tcpu_us_per_req\tfailed\n' > "$OUT/results.tsv"
for s in $SERVERS; do start_server "$s"; done
for name in small page page-h1; do
  for s in $SERVERS; do
    # HTTP/1.1 for the page is the website's own comparison.
    [ "$name" = page-h1 ] && [ "$s" != website ] && continue
    run_one "$s" "$name"
  done
done
echo
summarize | tee "$OUT/summary.md"
stop_started  # every access log on disk before it is counted
echo "access log lines: website $(cat "$PREFIX"/website/Pool/1/History/*/*.txt 2>/dev/null | grep -c '^\* [0-9]')," \
     "nginx $(wc -l < "$PREFIX/nginx/access.log"), h2o $(wc -l < "$PREFIX/h2o/access.log" 2>/dev/null)"
echo "results in $OUT"

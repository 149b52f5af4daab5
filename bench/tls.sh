#!/usr/bin/env bash
# HTTPS benchmark: `website` and nginx serve the same files over TLS with the
# same ECDSA P-256 certificate (a throwaway CA made for the run), both with
# access logs, nginx with one worker, on 127.0.0.1. wrk measures each case on
# each server in turn, in one run, and the script prints requests/s, MiB/s,
# the server's CPU (in % of one core, and in microseconds per request, with
# the ratio of the two servers' CPU per request) and the ratio to nginx
# against the goal of each case:
#   handshake  1 KiB file, "Connection: close": a new connection and a full
#              handshake per request                     goal >= 0.60 of nginx
#   small      1 KiB file, keep-alive                    goal >= 0.45 of nginx
#   big        10 MiB file, keep-alive (throughput)      goal >= 0.80 of nginx
# Both servers offer the same protocols and ciphers (TLS 1.2 and 1.3, ECDHE
# with AES-GCM or ChaCha20-Poly1305); wrk negotiates TLS 1.3 with AES-128-GCM.
# Neither resumes sessions here: wrk makes every connection afresh.
#
# Needs (Debian packages): nginx wrk curl openssl; a Release build of
# `website` (BUILD, built when missing). Servers run as background jobs under
# PREFIX and are stopped by process id on exit; nothing of the system is
# touched.
#
# Environment (defaults in brackets):
#   BUILD [build-release]  PREFIX [fresh /tmp/zelmor-tls-*]  DURATION [10] s per wrk run
#   ROUNDS [1]  THREADS [2]  CONNS [50] for handshake and small  BIG_CONNS [8] for big
#   CASES ["handshake small big"]  WEBSITE_PORT [first free from 28382] (HTTPS;
#   its plain port the next free one)  NGINX_PORT [next free] (HTTPS; a plain
#   port beside it, unused)
#   IPV6 [0]: 1 = both servers on ::1 instead of 127.0.0.1 (bench/servers.sh)
set -u -o pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

. bench/servers.sh

BUILD=${BUILD:-$root/build-release}
PREFIX=${PREFIX:-$(mktemp -d /tmp/zelmor-tls-XXXXXX)}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-1}
THREADS=${THREADS:-2}
CONNS=${CONNS:-50}
BIG_CONNS=${BIG_CONNS:-8}
CASES=${CASES:-"handshake small big"}
DOCROOT=$PREFIX/docroot
CERTS=$PREFIX/certs
OUT=$PREFIX/results
CLK_TCK=$(getconf CLK_TCK)

die() { echo "tls.sh: $*" >&2; exit 1; }
for tool in nginx wrk curl openssl cmp; do
  command -v $tool >/dev/null || die "missing $tool (apt-get install nginx wrk curl openssl)"
done
build_website "$BUILD"
mkdir -p "$OUT/raw" "$DOCROOT" || die "cannot create $OUT"
chmod a+x "$PREFIX"   # nginx's worker reads the files as an unprivileged user

# Four ports, each free and none twice.
WEBSITE_PORT=$(free_port "${WEBSITE_PORT:-28382}")
WEBSITE_PLAIN_PORT=$(free_port $((WEBSITE_PORT + 1)))
NGINX_PORT=$(free_port "${NGINX_PORT:-$((WEBSITE_PLAIN_PORT + 1))}")
NGINX_PLAIN_PORT=$(free_port $((NGINX_PORT + 1)))
[ "$(printf '%s\n' "$WEBSITE_PORT" "$WEBSITE_PLAIN_PORT" "$NGINX_PORT" "$NGINX_PLAIN_PORT" | sort -u | wc -l)" = 4 ] \
  || die "ports collide: give WEBSITE_PORT and NGINX_PORT apart"

declare -A PID PORT
# The website's spool folders go when the servers stop; the results stay.
finish() {
  stop_started
  rm -rf "$PREFIX/website/Pool/1/Customers"
}
trap finish EXIT
trap 'echo interrupted >&2; exit 130' INT TERM

# ---------------------------------------------------------------- files
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 > "$DOCROOT/small.html"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$DOCROOT/big.bin"
find "$DOCROOT" -exec touch -d '2024-01-01 00:00:00 UTC' {} +
chmod -R a+rX "$DOCROOT"
"$root/tests/support/make_certificates.sh" "$CERTS" || die "cannot make certificates"

# ---------------------------------------------------------------- servers
start_website() {
  start_laid_out_website "$BUILD" "$PREFIX/website" "$WEBSITE_PLAIN_PORT" "$DOCROOT" \
    "$(printf '[Tls]\r\nPort=%s\r\nCertificate=%s\r\nKey=%s\r\n' \
         "$WEBSITE_PORT" "$CERTS/chain.pem" "$CERTS/site.key")"
  PID[website]=$WEBSITE_PID; PORT[website]=$WEBSITE_PORT
}

# nginx serves HTTPS from a server block of its own, beside the plain one
# the shared start lays out.
start_nginx() {
  start_nginx_in "$PREFIX/nginx" "$NGINX_PLAIN_PORT" "$DOCROOT" "
    sendfile on;
    keepalive_requests 1000000;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers on;
    ssl_session_cache shared:SSL:10m;
    ssl_session_timeout 1d;
    server {
        listen $URL_HOST:$NGINX_PORT ssl;
        ssl_certificate $CERTS/chain.pem;
        ssl_certificate_key $CERTS/site.key;
        root $DOCROOT;
    }"
  PID[nginx]=$NGINX_PID; PORT[nginx]=$NGINX_PORT
}

# The certificate names localhost: curl asks for it at the loopback address
# of the run, wrk (which checks no name) at the address itself.
TLS_HOST=localhost
[ "$LOOPBACK" = ::1 ] && TLS_HOST=$URL_HOST
start_server() {
  local s=$1 at
  "start_$s"
  at=(--resolve "localhost:${PORT[$s]}:$URL_HOST")
  for _ in $(seq 100); do
    kill -0 "${PID[$s]}" 2>/dev/null || break
    if curl -sf -o "$OUT/raw/sanity_$s" --max-time 5 --cacert "$CERTS/root.pem" "${at[@]}" \
         "https://localhost:${PORT[$s]}/small.html"; then
      cmp -s "$OUT/raw/sanity_$s" "$DOCROOT/small.html" || die "$s serves wrong bytes"
      curl -sf --max-time 20 --cacert "$CERTS/root.pem" "${at[@]}" "https://localhost:${PORT[$s]}/big.bin" \
        | cmp -s - "$DOCROOT/big.bin" || die "$s serves big.bin wrong"
      echo "started $s pid ${PID[$s]} https port ${PORT[$s]}"
      return
    fi
    sleep 0.1
  done
  cat "$PREFIX/$s/"*.log >&2 2>/dev/null
  die "$s did not come up on ${PORT[$s]}"
}

# ---------------------------------------------------------------- runs
cat > "$PREFIX/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d bytes=%d duration_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.bytes, summary.duration, e.connect + e.read + e.write + e.timeout,
    e.status))
end
EOF

run_one() {  # server case round
  local s=$1 name=$2 r=$3 raw line t0 t1 path=/small.html conns=$CONNS
  local headers=(-H "Connection: keep-alive")
  case $name in
    handshake) headers=(-H "Connection: close") ;;
    big) path=/big.bin; conns=$BIG_CONNS ;;
  esac
  raw=$OUT/raw/${s}_${name}_r$r.txt
  t0=$(cpu_ticks "${PID[$s]}")
  timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$conns" -d"${DURATION}s" -s "$PREFIX/report.lua" \
    "${headers[@]}" "https://$TLS_HOST:${PORT[$s]}$path" > "$raw" 2>&1
  t1=$(cpu_ticks "${PID[$s]}")
  line=$(grep '^RESULT' "$raw") || { echo "wrk failed: $raw" >&2; return; }
  local requests bytes duration_us errors non2xx
  eval "$(echo "${line#RESULT }" | tr ' ' '\n')"
  awk -v r="$r" -v s="$s" -v n="$name" -v req="$requests" -v bytes="$bytes" -v us="$duration_us" \
      -v err="$errors" -v bad="$non2xx" -v cpu="$((t1 - t0))" -v hz="$CLK_TCK" -v d="$DURATION" 'BEGIN {
        t = us / 1e6
        printf "%d\t%s\t%s\t%.0f\t%.1f\t%d\t%d\t%.0f\n", r, s, n, req / t, bytes / t / 1048576,
          err, bad, 100 * cpu / hz / d }' | tee -a "$OUT/results.tsv"
}

# Per case: the best round of each server, the ratio and the goal; the CPU
# time per request is that round's CPU over its requests, and its ratio
# (website / nginx) has the goal of at most 1.5 for keep-alive.
summarize() {
  awk -F'\t' -v CASES="$CASES" 'NR > 1 {
      k = $3 SUBSEP $2; if ($4 > rq[k]) { rq[k] = $4; mb[k] = $5; cpu[k] = $8 }; bad[k] += $6 + $7 }
    END {
      goal["handshake"] = 0.60; goal["small"] = 0.45; goal["big"] = 0.80
      print "| case | website req/s | nginx req/s | website MiB/s | nginx MiB/s | website CPU % | nginx CPU % | website CPU us/req | nginx CPU us/req | CPU/req ratio | ratio | goal | errors |"
      print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
      n = split(CASES, C, " ")
      for (i = 1; i <= n; i++) {
        w = C[i] SUBSEP "website"; x = C[i] SUBSEP "nginx"; ratio = rq[x] ? rq[w] / rq[x] : 0
        verdict = ratio >= goal[C[i]] ? "met" : "SHORT"
        uw = rq[w] ? cpu[w] / 100 * 1e6 / rq[w] : 0; ux = rq[x] ? cpu[x] / 100 * 1e6 / rq[x] : 0
        printf "| %s | %.0f | %.0f | %.1f | %.1f | %.0f | %.0f | %.1f | %.1f | %s | %.2f | >= %.2f %s | %d |\n", C[i], rq[w], rq[x],
          mb[w], mb[x], cpu[w], cpu[x], uw, ux, ux ? sprintf("%.2f", uw / ux) : "-", ratio, goal[C[i]], verdict,
          bad[w] + bad[x] } }' "$OUT/results.tsv"
}

# ---------------------------------------------------------------- main
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)  host: $(uname -srm), nproc=$(nproc)"
  echo "nginx: $(nginx -v 2>&1 | cut -d/ -f2)  openssl: $(openssl version | cut -d' ' -f2)"
  echo "DURATION=$DURATION ROUNDS=$ROUNDS THREADS=$THREADS CONNS=$CONNS BIG_CONNS=$BIG_CONNS"
} | tee "$OUT/meta.txt"
start_server website
start_server nginx
printf 'round\tserver\tcase\treq_s\tMiB_s\terrors\tnon2xx\tserver_cpu_pct\n' > "$OUT/results.tsv"
for r in $(seq 1 "$ROUNDS"); do
  for name in $CASES; do
    for s in website nginx; do run_one "$s" "$name" "$r"; done
  done
done
echo
summarize | tee "$OUT/summary.md"
echo "access log lines: website $(cat "$PREFIX"/website/Pool/1/History/*/*.txt 2>/dev/null | grep -c '^\* [0-9]'), nginx $(wc -l < "$PREFIX/nginx/access.log")"
echo "results in $OUT"

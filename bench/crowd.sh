#!/usr/bin/env bash
# A full house under a hostile crowd, at the default MaxConnections (1024):
#   half-heads  1,024 connections that each send half a request head
#               (plain, or over TLS after the handshake), or open a TLS
#               connection and never shake hands; the seconds a plain and a
#               TLS newcomer wait for an answer
#   silent      2,000 connections that send nothing; the newcomer's wait
#   flood       a connect-and-reset flood (RATE a second for FLOOD_SECONDS) beside
#               REAL idle kept-alive clients, fewer than MaxConnections: does
#               a client idle all along keep its connection, how many
#               descriptors the server holds at most, how long newcomers
#               wait meanwhile
# Each case runs against a fresh server of every build in BUILDS, one after
# the other in one run, so the figures compare (the machine is shared and
# noisy: compare within a run).
#
# Needs: python3, openssl, curl; Release builds of `website` (the one of
# this checkout built into build-release when missing). Only 127.0.0.1 is
# used; servers run as background jobs and are stopped by process id.
#
# Environment (defaults in brackets):
#   BUILDS ["now=build-release"]  space-separated name=build-folder pairs,
#     e.g. "before=/tmp/main/build-release now=build-release"
#   CASES ["half-heads silent flood"]  CAP [70] s a newcomer is waited for
#   COUNT [1024] half heads  SILENT [2000]  REAL [200]  RATE [5000]  FLOOD_SECONDS [10]
#   PREFIX [fresh /tmp/zelmor-crowd-*]  PORT [first free from 28480]
set -u -o pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

. bench/servers.sh

BUILDS=${BUILDS:-"now=$root/build-release"}
CASES=${CASES:-"half-heads silent flood"}
CAP=${CAP:-70}
COUNT=${COUNT:-1024}
SILENT=${SILENT:-2000}
REAL=${REAL:-200}
RATE=${RATE:-5000}
FLOOD_SECONDS=${FLOOD_SECONDS:-10}
PREFIX=${PREFIX:-$(mktemp -d /tmp/zelmor-crowd-XXXXXX)}
CERTS=$PREFIX/certs
DOCROOT=$PREFIX/docroot

die() { echo "crowd.sh: $*" >&2; exit 1; }
for tool in python3 openssl curl; do command -v $tool >/dev/null || die "missing $tool"; done
trap stop_started EXIT
trap 'echo interrupted >&2; exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

mkdir -p "$DOCROOT" && printf 'hi\n' > "$DOCROOT/a.txt"
"$root/tests/support/make_certificates.sh" "$CERTS" >/dev/null || die "cannot make certificates"
PORT=$(free_port "${PORT:-28480}")
TLS_PORT=$(free_port $((PORT + 1)))

# Starts `website` of build $1 (named $2) on PORT, HTTPS on TLS_PORT.
start() {
  local build=$1 name=$2
  [ "$name" = now ] && build_website "$build"
  [ -x "$build/bin/website" ] || die "no website in $build"
  start_laid_out_website "$build" "$PREFIX/server-$name" "$PORT" "$DOCROOT" \
    "$(printf '[Tls]\r\nPort=%s\r\nCertificate=%s\r\nKey=%s\r\n' \
         "$TLS_PORT" "$CERTS/chain.pem" "$CERTS/site.key")"
  for _ in $(seq 100); do
    curl -sf -o /dev/null --max-time 2 --cacert "$CERTS/root.pem" "https://localhost:$TLS_PORT/a.txt" \
      && curl -sf -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/a.txt" && return
    sleep 0.1
  done
  die "$name did not come up"
}

clients() { python3 "$root/bench/crowd_clients.py" "$@"; }

for case in $CASES; do
  echo "== $case"
  for pair in $BUILDS; do
    name=${pair%%=*} build=${pair#*=}
    case $case in
      half-heads)
        for holders in plain tls handshake; do
          for newcomer in plain tls; do
            start "$build" "$name"
            printf '%-7s ' "$name"
            clients half-heads "$PORT" "$TLS_PORT" "$CERTS/root.pem" "$holders" "$COUNT" "$newcomer" "$CAP"
            stop_started
          done
        done ;;
      silent)
        start "$build" "$name"
        printf '%-7s ' "$name"
        clients silent "$PORT" "$SILENT" "$CAP"
        stop_started ;;
      flood)
        start "$build" "$name"
        printf '%-7s ' "$name"
        clients flood "$PORT" "$WEBSITE_PID" "$REAL" "$RATE" "$FLOOD_SECONDS"
        stop_started ;;
      *) die "unknown case $case" ;;
    esac
  done
done

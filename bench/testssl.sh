#!/usr/bin/env bash
# Scans the HTTPS port of `website` with testssl.sh and prints every finding
# rated MEDIUM or worse; exits 1 when there is any. The site runs as an
# operator would set it up: the ECDSA P-256 certificate of a throwaway CA
# (made for the run, valid 90 days, with a revocation list named, trusted
# by the scan through --add-ca), Strict-Transport-Security and the usual
# security headers added through the extra-header setting, and a home page
# below the compression threshold (a scanner rates any compressed page as a
# possible BREACH, which depends on the page, not on TLS).
#
# Needs (Debian packages): testssl.sh openssl curl python3; a Release build
# of `website` (BUILD, built when missing). Takes one or two minutes. The
# server runs under PREFIX and is stopped by process id on exit.
#
# Environment (defaults in brackets): BUILD [build-release]
#   PREFIX [fresh /tmp/zelmor-testssl-*]  PORT [first free from 28482] (HTTPS;
#   its plain port the next free one)
set -u -o pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/servers.sh
BUILD=${BUILD:-$root/build-release}
PREFIX=${PREFIX:-$(mktemp -d /tmp/zelmor-testssl-XXXXXX)}
die() { echo "testssl.sh: $*" >&2; exit 2; }
for tool in testssl openssl curl python3; do
  command -v $tool >/dev/null || die "missing $tool (apt-get install testssl.sh openssl curl python3)"
done
build_website "$BUILD"
PORT=$(free_port "${PORT:-28482}")
PLAIN_PORT=$(free_port $((PORT + 1)))
trap stop_started EXIT

certs=$PREFIX/certs site=$PREFIX/site server=$PREFIX/server
"$root/tests/support/make_certificates.sh" "$certs" || die "cannot make certificates"
mkdir -p "$site"
printf '<!DOCTYPE html>\n<html><head><title>scan</title></head><body><p>HTTPS</p></body></html>\n' \
  > "$site/index.html"
start_laid_out_website "$BUILD" "$server" "$PLAIN_PORT" "$site" "$(
  printf '[Extra]\r\nResponse=Strict-Transport-Security: max-age=31536000\\nX-Content-Type-Options: nosniff'
  printf '\\nX-Frame-Options: SAMEORIGIN\\nReferrer-Policy: same-origin'
  printf "\\\\nContent-Security-Policy: default-src 'self'\r\n"
  printf '[Tls]\r\nPort=%s\r\nCertificate=%s\r\nKey=%s\r\n' "$PORT" "$certs/chain.pem" "$certs/site.key"
)"
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 2 --cacert "$certs/root.pem" "https://localhost:$PORT/" && break
  sleep 0.1
done
curl -s -o /dev/null --max-time 2 --cacert "$certs/root.pem" "https://localhost:$PORT/" \
  || { cat "$server/stdout.log" >&2; die "website did not come up on $PORT"; }

echo "testssl $(testssl --version 2>/dev/null | grep -o 'testssl.sh *[0-9.a-z-]*' | head -1 | cut -d' ' -f2-)" \
  "against https://localhost:$PORT (results in $PREFIX)"
timeout 900 testssl --quiet --color 0 --warnings off --add-ca "$certs/root.pem" \
  --jsonfile "$PREFIX/testssl.json" "localhost:$PORT" > "$PREFIX/testssl.txt" 2>&1
[ -s "$PREFIX/testssl.json" ] || { tail -20 "$PREFIX/testssl.txt" >&2; die "testssl gave no results"; }

python3 - "$PREFIX/testssl.json" <<'EOF'
import json, sys
rank = {"MEDIUM": 1, "HIGH": 2, "CRITICAL": 3}
findings = json.load(open(sys.argv[1]))
counts = {}
for f in findings:
    counts[f["severity"]] = counts.get(f["severity"], 0) + 1
print("findings by rating:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
bad = [f for f in findings if f["severity"] in rank]
for f in bad:
    print(f"{f['severity']}: {f['id']}: {f['finding']}")
for f in findings:
    if f["severity"] == "LOW":
        print(f"(low) {f['id']}: {f['finding']}")
print("no finding rated MEDIUM or worse" if not bad else f"{len(bad)} findings rated MEDIUM or worse")
sys.exit(1 if bad else 0)
EOF

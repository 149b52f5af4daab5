#!/usr/bin/env bash
# Makes a throwaway certificate authority and the site certificates the HTTPS
# tests and benchmarks use, in DIR (created when missing). Nothing here is
# ever committed: every run makes fresh keys.
#
#   root.pem             the test root CA (what clients trust: curl --cacert)
#   inter.pem            an intermediate CA signed by the root
#   site.pem, site.key   ECDSA P-256 leaf for localhost and 127.0.0.1,
#                        signed by the intermediate
#   chain.pem            site.pem followed by inter.pem (what a site serves)
#   renewed.pem, renewed.key   a second leaf with a key of its own, same names
#   renewed-chain.pem    renewed.pem followed by inter.pem
#   other.key            a key that matches no certificate
#   encrypted.key        site.key protected by the passphrase "secret"
#   rsa.pem, rsa.key     an RSA 2048 leaf, signed by the intermediate, with
#                        rsa-chain.pem
#
# Usage: make_certificates.sh DIR
set -euo pipefail
dir=${1:?usage: make_certificates.sh DIR}
mkdir -p "$dir"
cd "$dir"
command -v openssl >/dev/null || { echo "make_certificates.sh: openssl missing" >&2; exit 1; }

# As long as a public CA gives (a scanner rates less than 60 days as a
# problem), with a revocation list named as public certificates name one.
days=90
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)

# Root and intermediate: CAs that may sign certificates and nothing else.
openssl req -x509 "${ec[@]}" -nodes -keyout root.key -out root.pem -days "$days" \
  -subj "/CN=Zelmor Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req -new "${ec[@]}" -nodes -keyout inter.key -out inter.csr -subj "/CN=Zelmor Test Intermediate" \
  2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days "$days" \
  -extfile ca.ext -out inter.pem 2>/dev/null

# Leaves: server certificates for the loopback names.
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  "crlDistributionPoints=URI:http://localhost/zelmor-test.crl" > leaf.ext
leaf() {  # name serial key-options...
  local name=$1 serial=$2
  shift 2
  openssl req -new "$@" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA inter.pem -CAkey inter.key -set_serial "$serial" \
    -days "$days" -extfile leaf.ext -out "$name.pem" 2>/dev/null
  cat "$name.pem" inter.pem > "$name-chain.pem"
}
leaf site 10 "${ec[@]}"
leaf renewed 11 "${ec[@]}"
leaf rsa 12 -newkey rsa:2048
mv site-chain.pem chain.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null
openssl pkey -in site.key -aes256 -passout pass:secret -out encrypted.key 2>/dev/null
rm -f ./*.csr ./*.ext
chmod 600 ./*.key

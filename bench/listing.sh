#!/usr/bin/env bash
# Directory-listing benchmark: `website` and nginx's autoindex list the same
# folders of 500, 5,000, 20,000 and 100,000 files on 127.0.0.1, one request
# at a time. Prints, per folder, the median time of a listing (curl's total
# time, connection included, the same for both) for nginx and for `website`
# in name order, their ratio, and `website`'s time in time and in size
# order (nginx sorts by name only), and each server's CPU time per listing
# in name order.
#
# The files are empty-looking sparse files of assorted sizes and last-write
# times (many equal), named like an upload folder's. Goal: at most 3 x
# nginx at every size, and 20,000 files under 100 ms.
#
# Needs (Debian packages, installed with apt-get when missing): nginx curl;
# a Release build of `website` (BUILD, built when missing). Both servers run
# as background jobs of this script under PREFIX on free ports and are
# stopped by process id on exit, when the website's spool folders are
# deleted too; no system configuration is touched.
#
# Environment (defaults in brackets):
#   BUILD [build-release]  PREFIX [fresh /tmp/zelmor-listing-*, deleted at the end]
#   SIZES ["500 5000 20000 100000"]  REPEAT [9] requests per case (median)
#   WEBSITE_PORT [28390]  NGINX_PORT [28391] (the next free port is taken)
set -u -o pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/servers.sh

BUILD=${BUILD:-$root/build-release}
own_prefix=0
[ -n "${PREFIX:-}" ] || { PREFIX=$(mktemp -d /tmp/zelmor-listing-XXXXXX); own_prefix=1; }
SIZES=${SIZES:-"500 5000 20000 100000"}
REPEAT=${REPEAT:-9}
DOCROOT=$PREFIX/docroot
CLK_TCK=$(getconf CLK_TCK)
mkdir -p "$PREFIX" && chmod a+x "$PREFIX"   # nginx's worker reads the docroot as www-data

die() { echo "listing.sh: $*" >&2; exit 1; }
missing=()
for tool in nginx curl; do command -v $tool >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null || die "cannot install ${missing[*]}"
fi
build_website "$BUILD"

# The website's spool folders go when the servers stop, and so do the
# folders listed (100,000 files); a PREFIX made here goes whole (the table
# is the result).
finish() {
  stop_started
  rm -rf "$PREFIX/website/Pool/1/Customers" "$DOCROOT"
  [ "$own_prefix" = 0 ] || rm -rf "$PREFIX"
}
trap finish EXIT
trap 'echo interrupted >&2; exit 130' INT TERM

# ---------------------------------------------------------------- folders
# files<N>/ holds N files: sizes 0..~1 MB (sparse, so nothing is written),
# last-write times spread over a few thousand minutes of 2024, so that
# sizes and times repeat.
make_folders() {
  rm -rf "$DOCROOT"; mkdir -p "$DOCROOT"
  local n
  for n in $SIZES; do
    mkdir "$DOCROOT/files$n"
    perl -e '
      my ($dir, $n) = @ARGV;
      my $base = 1704067200;  # 2024-01-01 00:00 UTC
      for my $i (1 .. $n) {
        my $name = sprintf("%s/IMG_%05d_%x.jpg", $dir, ($i * 7919) % 100003, $i);
        open(my $f, ">", $name) or die "$name: $!";
        truncate($f, ($i * 104729) % 1048576) or die "$name: $!";
        close($f);
        my $t = $base + (($i * 37) % 5000) * 60;
        utime($t, $t, $name) or die "$name: $!";
      }' "$DOCROOT/files$n" "$n" || die "cannot create the files of files$n"
  done
  chmod -R a+rX "$DOCROOT"
}

# ---------------------------------------------------------------- servers
# website: a server directory laid out from examples/ (its folder.shtml is
# the listing template).
start_website() { start_laid_out_website "$BUILD" "$PREFIX/website" "$WEBSITE_PORT" "$DOCROOT"; }
start_nginx() { start_nginx_in "$PREFIX/nginx" "$NGINX_PORT" "$DOCROOT"; }

wait_up() {  # name pid port
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || break
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$3/" && { echo "started $1 pid $2 port $3"; return; }
    sleep 0.1
  done
  cat "$PREFIX/$1/"*.log >&2 2>/dev/null
  die "$1 did not come up on $3"
}

# ---------------------------------------------------------------- timing
# "median cpu": the median milliseconds of REPEAT listings of URL after one
# unmeasured one, each on a new connection, and the server's mean CPU
# milliseconds per listing over them (which the load of other processes on
# the machine changes much less than the time). Fails when an answer is not
# 200.
measure() {
  local url=$1 pid=$2 times t0 t1
  curl -s -o /dev/null --max-time 60 "$url" || die "no answer from $url"
  t0=$(cpu_ticks "$pid")
  times=$(for _ in $(seq "$REPEAT"); do
    curl -s -o /dev/null --max-time 60 -w '%{http_code} %{time_total}\n' "$url"
  done)
  t1=$(cpu_ticks "$pid")
  echo "$times" | awk '$1 != 200 { bad = 1 } END { exit bad }' || die "$url: $(echo "$times" | head -1)"
  echo "$times" | awk '{ print $2 * 1000 }' | sort -n | awk -v ticks=$((t1 - t0)) -v hz="$CLK_TCK" \
    -v n="$REPEAT" '{ v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.1f %.1f", m, 1000 * ticks / hz / n }'
}

# Both pages list every file: the website's page holds the names as quoted
# list items, nginx's as links.
check_pages() {
  local n=$1 name count
  name=$(ls "$DOCROOT/files$n" | head -1)
  curl -s --max-time 60 -o "$PREFIX/website_page" "http://127.0.0.1:$WEBSITE_PORT/files$n/"
  count=$(grep -o '"IMG_[^"]*\.jpg"' "$PREFIX/website_page" | wc -l)
  [ "$count" = "$n" ] || die "website lists $count of the $n files of files$n"
  curl -s --max-time 60 -o "$PREFIX/nginx_page" "http://127.0.0.1:$NGINX_PORT/files$n/"
  grep -q "$name" "$PREFIX/nginx_page" || die "nginx does not list $name"
  rm -f "$PREFIX/website_page" "$PREFIX/nginx_page"
}

# ---------------------------------------------------------------- main
WEBSITE_PORT=$(free_port "${WEBSITE_PORT:-28390}")
NGINX_PORT=$(free_port "${NGINX_PORT:-$((WEBSITE_PORT + 1))}")
[ "$NGINX_PORT" != "$WEBSITE_PORT" ] || NGINX_PORT=$(free_port $((WEBSITE_PORT + 1)))
echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)  host: $(uname -srm), nproc=$(nproc)" \
  "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nginx: $(nginx -v 2>&1 | cut -d/ -f2)  REPEAT=$REPEAT  prefix: $PREFIX"
make_folders
start_website; wait_up website "$WEBSITE_PID" "$WEBSITE_PORT"
start_nginx; wait_up nginx "$NGINX_PID" "$NGINX_PORT"

echo
echo "| files | nginx ms | website ms | website / nginx | website by time ms | website by size ms | nginx CPU ms | website CPU ms |"
echo "|---|---|---|---|---|---|---|---|"
for n in $SIZES; do
  check_pages "$n"
  read -r nginx_ms nginx_cpu < <(measure "http://127.0.0.1:$NGINX_PORT/files$n/" "$NGINX_PID")
  read -r website_ms website_cpu < <(measure "http://127.0.0.1:$WEBSITE_PORT/files$n/" "$WEBSITE_PID")
  read -r time_ms _ < <(measure "http://127.0.0.1:$WEBSITE_PORT/files$n/?C=M;O=D" "$WEBSITE_PID")
  read -r size_ms _ < <(measure "http://127.0.0.1:$WEBSITE_PORT/files$n/?C=S;O=A" "$WEBSITE_PID")
  for value in "$nginx_ms" "$website_ms" "$time_ms" "$size_ms"; do [ -n "$value" ] || exit 1; done
  awk -v n="$n" -v a="$nginx_ms" -v b="$website_ms" -v m="$time_ms" -v s="$size_ms" \
    -v ac="$nginx_cpu" -v bc="$website_cpu" 'BEGIN { r = (a > 0) ? b / a : 0
      printf "| %d | %.1f | %.1f | %.2f x | %.1f | %.1f | %.1f | %.1f |\n", n, a, b, r, m, s, ac, bc }'
done

# Sourced by the benchmarks that run servers side by side as background
# jobs of the script: `website` built when missing, laid out and started,
# an nginx beside it, free ports, each job's CPU time, and the jobs ended by
# their ids. The sourcing script defines die() and sets `root` (the
# checkout).

# Builds the Release `website` in $1 unless it is there.
build_website() {
  [ -x "$1/bin/website" ] && return 0
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELMOR_BUILD_TESTS=OFF >/dev/null \
    && cmake --build "$1" --target website -j 2 >/dev/null || die "cannot build website in $1"
}

# Ids of the jobs started, which stop_started ends: TERM, KILL after five
# seconds.
STARTED_PIDS=()
stop_started() {
  local p
  for p in "${STARTED_PIDS[@]:-}"; do
    [ -n "$p" ] || continue
    kill -0 "$p" 2>/dev/null || continue
    kill -TERM "$p" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  STARTED_PIDS=()
}

# IPV6=1: every server listens on ::1 alone and the clients ask there
# (`website` through Address=::1 in its Global.ini); 127.0.0.1 otherwise.
# URL_HOST is the address as a URL writes it.
if [ "${IPV6:-0}" = 1 ]; then LOOPBACK=::1; URL_HOST='[::1]'; else LOOPBACK=127.0.0.1; URL_HOST=127.0.0.1; fi

port_free() { ! (exec 3<>/dev/tcp/"$LOOPBACK"/"$1") 2>/dev/null; }
# The first free port from $1 on.
free_port() {
  local port=$1
  while ! port_free "$port"; do port=$((port + 1)); done
  echo "$port"
}

# `website` of build $1 in a server directory $2 laid out from examples/,
# serving $4 on port $3; the restart policy is off so one run measures one
# process. $5, when given, is the site's own Global.ini (with IPV6=1,
# Address=::1 goes into its [General]). Its id is WEBSITE_PID.
start_laid_out_website() {
  local build=$1 server=$2 port=$3 docroot=$4 settings=${5:-}
  rm -rf "$server"
  "$root/scripts/layout" "$build" "$server" 1 >/dev/null || die "layout failed"
  printf '[General]\r\nRestart=0\r\n' > "$server/Pool/1/Restart.ini"
  if [ "$LOOPBACK" = ::1 ]; then
    case $settings in
      *'[General]'*) settings=${settings/\[General\]/[General]$'\r\n'Address=::1} ;;
      *) settings=$(printf '[General]\r\nAddress=::1\r\n%s' "$settings") ;;
    esac
  fi
  [ -z "$settings" ] || printf '%s\n' "$settings" > "$server/Pool/1/Global.ini"
  "$server/Pool/1/Web_1" "$port" "$docroot" "$server" 0 > "$server/stdout.log" 2>&1 &
  WEBSITE_PID=$!
  STARTED_PIDS+=("$WEBSITE_PID")
}

# An nginx with one worker serving $3 with listings on 127.0.0.1:$2 (::1 with IPV6=1) from
# the folder $1 (its configuration, logs and temporary files), access log
# on; $4 holds further lines of its http block. Its id is NGINX_PID.
start_nginx_in() {
  local d=$1 port=$2 docroot=$3 extra=${4:-}
  rm -rf "$d"; mkdir -p "$d/tmp"
  cat > "$d/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $d/access.log;
    keepalive_timeout 65;
$extra
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    server {
        listen $URL_HOST:$port;
        root $docroot;
        autoindex on;
    }
}
CONF
  nginx -p "$d" -c "$d/nginx.conf" -e "$d/error.log" > "$d/stdout.log" 2>&1 &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
}

# utime+stime ticks of process $1 and its children (nginx's worker is a
# child of its master).
cpu_ticks() {
  local sum=0 p f t c pids=("$1")
  for t in /proc/"$1"/task/*/children; do for c in $(cat "$t" 2>/dev/null); do pids+=("$c"); done; done
  for p in "${pids[@]}"; do
    f=$(cat /proc/"$p"/stat 2>/dev/null) || continue
    f=${f##*) }; set -- $f
    sum=$((sum + ${12} + ${13}))
  done
  echo $sum
}

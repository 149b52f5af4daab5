# shellcheck shell=bash disable=SC2034
# Helpers of the package tests (sourced): checks that count, bounded waits
# for HTTP answers and processes, and the monitor started the way
# zelmor.service starts it.

passed=0 failed=0

# check DESCRIPTION COMMAND...: runs COMMAND and counts the outcome.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

# summary NAME: the closing line; the exit status says whether all passed.
summary() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}

# http URL: GETs URL; the status in $http_status, the body in the file
# $http_file and, without its trailing newlines, in $http_body. curl gives up
# after 10 seconds.
http_file=$(mktemp /tmp/http.XXXXXX)
http() {
  http_status=$(curl -sS -m 10 -o "$http_file" -w '%{http_code}' "$1" 2>/dev/null) || http_status=000
  http_body=$(cat "$http_file")
}

# answers URL STATUS [SECONDS]: waits (at most SECONDS, 60 by default)
# until URL answers STATUS.
answers() {
  local url=$1 want=$2 tries=$((${3:-60} * 5))
  for ((i = 0; i < tries; i++)); do
    http "$url"
    [ "$http_status" = "$want" ] && return 0
    sleep 0.2
  done
  echo "  $url answered $http_status, not $want" >&2
  return 1
}

# refused URL: nothing listens there any more.
refused() {
  ! curl -sS -m 5 -o /dev/null "$1" 2>/dev/null
}

# body_is URL FILE: URL answers 200 with exactly the bytes of FILE.
body_is() {
  answers "$1" 200 && cmp -s "$http_file" "$2"
}

# edit_registry_while_running SERVER: changes the example site's port in
# WebList.ini on disk from 8080 to 9999, as a person with an editor would;
# the monitor picks it up at a reload, and never writes over it at exit.
edit_registry_while_running() {
  sed -i 's/^Port=8080/Port=9999/' "$1/WebList.ini"
}

# listing DIR: every path under DIR with its size, to see that nothing was
# written there.
listing() {
  find "$1" -printf '%p %s\n' | sort
}

# instance_pids SERVER [ID]: the process ids of the site instances
# (Pool/<id>/Web_<id>) of that server directory, or of site ID's alone. A
# process in a mount namespace of its own shows its program under a longer
# path, so only the end of the path is compared.
instance_pids() {
  local exe id=${2:-*}
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    # shellcheck disable=SC2053
    [[ $exe == *"$1"/Pool/$id/Web_$id ]] && echo "${p#/proc/}"
  done
  return 0
}

# site_processes SERVER: how many site instances of that server directory run.
site_processes() {
  instance_pids "$1" | wc -l
}

# ends PID [SECONDS]: waits (at most SECONDS, 60 by default) until process PID
# has ended; its exit status is then in $exit_status.
ends() {
  local tries=$((${2:-60} * 10))
  for ((i = 0; i < tries; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1" 2>/dev/null
      exit_status=$?
      return 0
    fi
    sleep 0.1
  done
  echo "  process $1 still runs" >&2
  return 1
}

# appears FILE TEXT [SECONDS]: waits (at most SECONDS, 60 by default) until
# FILE holds TEXT.
appears() {
  local tries=$((${3:-60} * 5))
  for ((i = 0; i < tries; i++)); do
    grep -qF "$2" "$1" && return 0
    sleep 0.2
  done
  echo "  no \"$2\" in $1" >&2
  return 1
}

# only_log_lines FILE: FILE holds lines of the supervision log and nothing
# else (no warning of Qt, no message of a failure).
only_log_lines() {
  local other
  other=$(grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z]' "$1")
  [ -z "$other" ] && return 0
  printf '  not a supervision log line: %s\n' "$other" >&2
  return 1
}

# unit_value KEY: the value of KEY= in the installed service unit.
unit_value() {
  sed -n "s/^$1=//p" /lib/systemd/system/zelmor.service
}

# start_service LOG: starts the monitor as zelmor.service does (user, group,
# working directory, runtime directory, environment, ambient capability and
# bounding set, no new privileges, every file system read-only but
# ReadWritePaths and the runtime directory, a private /tmp) with its
# standard error in LOG; its process id in $monitor_pid.
start_service() {
  local log=$1 cap runtime env=() command
  cap=$(unit_value AmbientCapabilities | tr '[:upper:]' '[:lower:]')
  cap=${cap#cap_}
  runtime=/run/$(unit_value RuntimeDirectory)
  rm -rf "$runtime"
  install -d -o "$(unit_value User)" -g "$(unit_value Group)" \
    -m "$(unit_value RuntimeDirectoryMode)" "$runtime"
  while read -ra words; do env+=("${words[@]}"); done < <(unit_value Environment)
  read -ra command < <(unit_value ExecStart)
  # shellcheck disable=SC2016
  unshare --mount --propagation private sh -c '
    set -e
    for writable in $1; do mount --bind "$writable" "$writable"; done
    mount -o remount,bind,ro /
    mount -o remount,bind,ro /run
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    cd "$2"
    shift 2
    exec "$@"' sh "$(unit_value ReadWritePaths) $runtime" "$(unit_value WorkingDirectory)" \
    setpriv --reuid="$(unit_value User)" --regid="$(unit_value Group)" --init-groups \
    --inh-caps=+"$cap" --ambient-caps=+"$cap" --bounding-set=-all,+"$cap" --no-new-privs \
    --reset-env env "${env[@]}" "${command[@]}" 2>"$log" >&2 &
  monitor_pid=$!
}

# stop_service SERVER: what "systemctl stop" does first: SIGTERM to the
# monitor alone; then waits for it (TimeoutStopSec at most).
stop_service() {
  kill -TERM "$monitor_pid"
  ends "$monitor_pid" "$(unit_value TimeoutStopSec)"
}

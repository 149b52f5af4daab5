# Sourced by the benchmarks that restart a site: the processes running the
# site's program `$program` (the first instance and its successors), and
# ending them all by their ids.

# The ids of the instances running "$program".
instances() {
  local exe p
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = "$program" ]; then
      p=${exe#/proc/}
      echo "${p%/exe}"
    fi
  done
  return 0
}

# Ends every instance: TERM, again each second for a while (a successor may
# start meanwhile), then KILL for what is left.
stop_all() {
  local pids round
  for round in 1 2 3 4 5 6 7 8; do
    pids=$(instances)
    [ -z "$pids" ] && return 0
    kill $pids 2>/dev/null || true
    sleep 1
  done
  pids=$(instances)
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
}

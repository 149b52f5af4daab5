#!/usr/bin/env bash
# The zelmor package unpacked into a temporary root, no installation: its
# setup-server lays out a server directory there, manager-run works, the
# programs' folder is no server directory (its monitor says where the
# service's is and writes nothing), the monitor runs from the server
# directory headless, the example site and its handler answer, zelmorctl
# sees it and makes it follow an edit of the registry, and SIGTERM stops the
# monitor and every site and keeps the edit.
# Usage: unpacked.sh ZELMOR_DEB (in a private network namespace: port 8080)
set -uo pipefail
# shellcheck source=tests/package/lib.sh
source "$(dirname "$0")/lib.sh"
deb=$1
root=$(mktemp -d /tmp/unpacked.XXXXXX)
server=$root/var/lib/zelmor
site=http://127.0.0.1:8080

dpkg-deb -x "$deb" "$root"
# HTTPS needs OpenSSL 3 at run time; the package must say so.
check "the package depends on libssl3" grep -q "libssl3" <(dpkg-deb -f "$deb" Depends)
check "setup-server lays out the server directory" "$root/usr/lib/zelmor/setup-server" "$server"
for f in monitor website website_window.so WebList.ini Websys.ini Global.ini HostControl.ini \
         WebsiteSettings/404.shtml DLL/handler_api.so Pool/WEBSRV01/ApiDll.xml \
         sites/example/index.html; do
  check "server directory has $f" test -e "$server/$f"
done
check "the registry names the example site in the server directory" \
  grep -q "Source=\"$server/sites/example\"" "$server/WebList.ini"

# The management library, used through manager-run, which finds it beside itself.
touch "$root/target"
printf 'Attr %%this%% 1\r\n' >"$root/script"
check "manager-run runs a script with libManager.so" \
  grep -q Success <("$root/usr/lib/zelmor/manager-run" "$root/script" "$root/target")
check "the script made the file read-only" test -z "$(find "$root/target" -perm /222)"

# First contact: help and version write nothing; the programs' own folder
# is never made a server directory.
programs=$root/usr/lib/zelmor
before=$(listing "$programs")
check "monitor --help begins with Usage" grep -q '^Usage: monitor' <("$programs/monitor" --help)
check "monitor --version answers" grep -q '1.1.1.0' <("$programs/monitor" --version)
check "an unknown argument of the monitor exits 2" test "$("$programs/monitor" --bogus 2>/dev/null; echo $?)" = 2
check "the programs' monitor run by hand refuses" \
  test "$("$programs/monitor" 2>"$root/by-hand.err"; echo $?)" = 1
check "it says where the service's monitor lives" grep -q "runs the monitor of /var/lib/zelmor" "$root/by-hand.err"
check "zelmorctl --help begins with Usage" grep -q '^Usage: zelmorctl' <("$root/usr/bin/zelmorctl" --help)
check "nothing was written in the programs' folder" test "$(listing "$programs")" = "$before"

ctl() { "$root/usr/bin/zelmorctl" --dir "$server" "$@"; }
check "without a monitor zelmorctl says none runs" test "$(ctl start WEBSRV01 2>/dev/null; echo $?)" = 3

QT_QPA_PLATFORM=offscreen "$server/monitor" 2>"$root/monitor.log" &
monitor=$!
check "the example site answers its home page" body_is "$site/" "$server/sites/example/index.html"
check "the example API handler answers" answers "$site/api/time?tz=8" 200
check "the answer is the handler's JSON" grep -q '"tz": 8' <<<"$http_body"
check "one site process runs" test "$(site_processes "$server")" = 1
check "zelmorctl status shows the site running" \
  grep -qE '^WEBSRV01 +Example +8080 +(running|starting) ' <(ctl status)

edit_registry_while_running "$server"
check "zelmorctl reload" ctl reload
check "the site follows the registry to its new port" body_is http://127.0.0.1:9999/ "$server/sites/example/index.html"
check "and left the old one" refused "$site/"
kill -TERM "$monitor"
check "SIGTERM ends the monitor" ends "$monitor"
check "the monitor exits with status 0" test "${exit_status:-}" = 0
check "no site process is left" test "$(site_processes "$server")" = 0
check "the site no longer answers" refused http://127.0.0.1:9999/
check "the registry keeps the edit" grep -q '^Port=9999' "$server/WebList.ini"
[ "$failed" = 0 ] || sed 's/^/  monitor: /' "$root/monitor.log" | tail -20
kill -KILL "$monitor" 2>/dev/null
rm -rf "$root"
summary package-unpacked

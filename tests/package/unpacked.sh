#!/usr/bin/env bash
# The zelmor package unpacked into a temporary root, no installation: its
# setup-server lays out a server directory there, manager-run works, the
# monitor runs from the server directory headless, the example site and its
# handler answer, and SIGTERM stops the monitor and every site and saves the
# registry.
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

QT_QPA_PLATFORM=offscreen "$server/monitor" 2>"$root/monitor.log" &
monitor=$!
check "the example site answers its home page" body_is "$site/" "$server/sites/example/index.html"
check "the example API handler answers" answers "$site/api/time?tz=8" 200
check "the answer is the handler's JSON" grep -q '"tz": 8' <<<"$http_body"
check "one site process runs" test "$(site_processes "$server")" = 1

edit_registry_while_running "$server"
kill -TERM "$monitor"
check "SIGTERM ends the monitor" ends "$monitor"
check "the monitor exits with status 0" test "${exit_status:-}" = 0
check "no site process is left" test "$(site_processes "$server")" = 0
check "the site no longer answers" refused "$site/"
check "the registry was saved" grep -q '^Port=8080' "$server/WebList.ini"
[ "$failed" = 0 ] || sed 's/^/  monitor: /' "$root/monitor.log" | tail -20
kill -KILL "$monitor" 2>/dev/null
rm -rf "$root"
summary package-unpacked

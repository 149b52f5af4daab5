#!/usr/bin/env bash
# The life of an installation, run as root in a throwaway root: install,
# the service's way of running, the service driven through zelmorctl (a site
# added, started, restarted, checked, reloaded, stopped and removed), an
# operator's edits, an upgrade while the monitor runs (every edit kept, the
# programs replaced), a handler built against zelmor-dev alone, removal (the
# server directory kept) and purge (the server directory removed).
# Usage: lifecycle.sh ZELMOR_DEB ZELMOR_DEV_DEB (in a private network namespace)
set -uo pipefail
# shellcheck source=tests/package/lib.sh
source "$(dirname "$0")/lib.sh"
deb=$1 dev_deb=$2
server=/var/lib/zelmor
example=http://127.0.0.1:8080
work=$(mktemp -d /tmp/lifecycle.XXXXXX)
log=$work/monitor.log

dpkg_quiet() {
  DEBIAN_FRONTEND=noninteractive dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; return 1; }
}
owned_by_zelmor() { [ "$(stat -c %U:%G "$1")" = zelmor:zelmor ]; }
same() { cmp -s "$1" "$2"; }
# sums: checksums of what an operator edited (below).
edited=(WebList.ini Websys.ini Global.ini WebsiteSettings/404.shtml sites/example/index.html
        Pool/WEBSRV01/HostControl.ini sites/shop/index.html)
sums() { (cd "$server" && md5sum "${edited[@]}"); }
unchanged() { (cd "$server" && md5sum --quiet --status -c "$work/edited.md5"); }

# An older version of the same package, whose website program differs, to
# upgrade from.
old=$work/old
dpkg-deb -R "$deb" "$old"
version=$(sed -n 's/^Version: //p' "$old/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version~old/" "$old/DEBIAN/control"
printf 'old build' >>"$old/usr/lib/zelmor/website"
dpkg-deb --root-owner-group -Zxz --build "$old" "$work/old.deb" >/dev/null

echo "== install"
check "the package installs" dpkg_quiet -i "$work/old.deb"
check "the system user zelmor exists" getent passwd zelmor >/dev/null
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd zelmor)
check "zelmor is a system user" test "$uid" -lt 1000 -a "$uid" -gt 0
check "zelmor cannot log in" test "$shell" = /usr/sbin/nologin
check "zelmor's home is the server directory" test "$home" = "$server"
check "the server directory belongs to zelmor" owned_by_zelmor "$server"
check "only zelmor and root enter the server directory" test "$(stat -c %a "$server")" = 750
for f in monitor website website_window.so WebList.ini Websys.ini DLL/handler_upload.so \
         WebsiteSettings/folder.shtml sites/example/index.html Pool/WEBSRV01/RunDll.xml; do
  check "$f is in place and belongs to zelmor" owned_by_zelmor "$server/$f"
done
check "the server directory holds the installed programs" \
  same "$server/monitor" /usr/lib/zelmor/monitor
check "the service is enabled" \
  test -L /etc/systemd/system/multi-user.target.wants/zelmor.service
check "systemd-analyze verify accepts the unit" \
  systemd-analyze verify /lib/systemd/system/zelmor.service
check "zelmorctl is on the PATH" test "$(command -v zelmorctl)" = /usr/bin/zelmorctl
check "zelmorctl has its manual page" test -s /usr/share/man/man1/zelmorctl.1.gz
check "zelmorctl has its bash completion" \
  bash -c 'source /usr/share/bash-completion/completions/zelmorctl && complete -p zelmorctl'
before=$(listing /usr/lib/zelmor)
check "the installed monitor run by hand refuses" \
  test "$(/usr/lib/zelmor/monitor 2>"$work/by-hand.err"; echo $?)" = 1
check "it says where the service's monitor lives" \
  grep -q "runs the monitor of /var/lib/zelmor" "$work/by-hand.err"
check "monitor --help begins with Usage" grep -q '^Usage: monitor' <(/usr/lib/zelmor/monitor --help)
check "nothing was written beside the installed programs" test "$(listing /usr/lib/zelmor)" = "$before"
check "without the service zelmorctl says no monitor runs" \
  test "$(zelmorctl restart WEBSRV01 2>/dev/null; echo $?)" = 3

echo "== the service's way of running"
start_service "$log"
check "the example site answers" body_is "$example/" "$server/sites/example/index.html"
check "the example site's API handler answers" answers "$example/api/time" 200
check "the site runs as zelmor" test "$(stat -c %U "/proc/$(instance_pids "$server" WEBSRV01)")" = zelmor
check "one site process runs" test "$(site_processes "$server")" = 1
check "the service's own process is the monitor" \
  same "/proc/$monitor_pid/exe" "$server/monitor"

echo "== the service through zelmorctl"
check "status shows the example site" \
  grep -qE '^WEBSRV01 +Example +8080 +(running|starting) +[0-9]+ ' <(zelmorctl status)
check "status --json for scripts" grep -q '"id": "WEBSRV01", "name": "Example", "port": 8080' \
  <(zelmorctl status --json)
check "a second monitor by hand names the running one" \
  grep -qF "already running in $server (process $monitor_pid)" \
  <(setpriv --reuid=zelmor --regid=zelmor --init-groups "$server/monitor" 2>&1)
install -d -o zelmor -g zelmor "$server/sites/blog"
echo "the blog" >"$server/sites/blog/index.html"
check "add refuses a folder that does not exist" \
  test "$(zelmorctl add BLOG --port 8082 --source "$server/sites/missing" 2>/dev/null; echo $?)" = 1
check "add a site" zelmorctl add BLOG --port 8082 --source "$server/sites/blog" --name Blog
check "its instance folder belongs to zelmor" owned_by_zelmor "$server/Pool/BLOG"
check "the registry still belongs to zelmor" owned_by_zelmor "$server/WebList.ini"
check "start it" zelmorctl start BLOG
check "the added site answers" body_is http://127.0.0.1:8082/ "$server/sites/blog/index.html"
blog_pid=$(instance_pids "$server" BLOG)
check "restart it" zelmorctl restart BLOG
check "the restarted site answers" body_is http://127.0.0.1:8082/ "$server/sites/blog/index.html"
check "by a new process" test "$(instance_pids "$server" BLOG)" != "$blog_pid"
check "check finds no problem" zelmorctl check
check "the log says what the operator did" \
  grep -qF "site started BLOG (Blog): restarted by the operator" <(zelmorctl log BLOG)
# systemctl reload, as the unit runs it: its user, its command.
edit_registry_while_running "$server"
read -ra reload < <(unit_value ExecReload)
check "the unit's reload" setpriv --reuid="$(unit_value User)" --regid="$(unit_value Group)" \
  --init-groups "${reload[@]}"
check "the example site follows the registry to its new port" \
  body_is http://127.0.0.1:9999/ "$server/sites/example/index.html"
check "the monitor runs on" kill -0 "$monitor_pid"
check "stop the added site" zelmorctl stop BLOG
check "it no longer answers" refused http://127.0.0.1:8082/
check "remove it" zelmorctl remove BLOG
check "it left the registry's list" grep -q '^Run="WEBSRV01,"' "$server/WebList.ini"
# An edit by hand that no reload read: the exit must not write over it.
sed -i 's/^Port=9999/Port=8080/' "$server/WebList.ini"
check "stop ends the monitor" stop_service
check "the monitor exits with status 0" test "${exit_status:-}" = 0
check "stop leaves no site process" test "$(site_processes "$server")" = 0
check "stop kept the registry edited while the monitor ran" grep -q '^Port=8080' "$server/WebList.ini"
check "the monitor's standard error holds its supervision log alone" only_log_lines "$log"
check "the journal gets the start of the monitor and of the site" \
  grep -qF "site started WEBSRV01 (Example): at start-up" "$log"
check "the journal gets why the monitor ended" grep -qF "monitor exiting: on a signal to end" "$log"

echo "== an operator's edits, with the service stopped"
install -d -o zelmor -g zelmor "$server/sites/shop"
echo "the shop" >"$server/sites/shop/index.html"
printf '[List]\r\nRun="WEBSRV01,SHOP,"\r\n[WEBSRV01]\r\nName="Example"\r\nPort=8080\r\nSource="%s"\r\nAutoRun=1\r\n[SHOP]\r\nName="Shop"\r\nPort=80\r\nSource="%s"\r\nAutoRun=1\r\n' \
  "$server/sites/example" "$server/sites/shop" >"$server/WebList.ini"
printf '[General]\r\nAutoRunSrv=1\r\nCheckInterval=2\r\n' >"$server/Websys.ini"
printf '\r\n; edited by the operator\r\n' >>"$server/Global.ini"
echo "<p>no such page here</p>" >"$server/WebsiteSettings/404.shtml"
echo "<p>edited home page</p>" >"$server/sites/example/index.html"
printf '\r\n; edited by the operator\r\n' >>"$server/Pool/WEBSRV01/HostControl.ini"
sums >"$work/edited.md5"
rm "$server/website"

start_service "$log"
check "the added site answers on port 80 (ambient capability)" \
  body_is http://127.0.0.1/ "$server/sites/shop/index.html"
check "the edited home page is served" body_is "$example/" "$server/sites/example/index.html"
check "the start put the missing server program back" same "$server/website" /usr/lib/zelmor/website
check "the edited status page is served" answers "$example/missing.html" 404
check "the edited status page's text" grep -q "no such page here" <<<"$http_body"
# A site that dies is brought back at the next health pass, and the balloon
# that says so goes to standard error, which is the journal of the service.
instance_pids "$server" SHOP | xargs kill -KILL
check "the balloon of the restart reaches standard error" appears "$log" "服务器恢复"
check "the killed site answers again" body_is http://127.0.0.1/ "$server/sites/shop/index.html"

echo "== upgrade while the monitor runs"
check "the upgrade installs" dpkg_quiet -i "$deb"
check "the upgrade kept every edit" unchanged
check "the upgrade replaced the server program" same "$server/website" /usr/lib/zelmor/website
check "the upgrade replaced the monitor" same "$server/monitor" /usr/lib/zelmor/monitor
check "the running sites still answer" body_is http://127.0.0.1/ "$server/sites/shop/index.html"
check "stop after the upgrade" stop_service
check "the registry saved at stop still holds both sites" \
  grep -q '^\[SHOP\]' "$server/WebList.ini"
start_service "$log"
check "after the upgrade the example site answers" body_is "$example/" "$server/sites/example/index.html"
check "the site runs the new program" same "$server/Pool/WEBSRV01/Web_WEBSRV01" /usr/lib/zelmor/website
check "stop" stop_service

echo "== a handler built against zelmor-dev alone"
check "zelmor-dev installs" dpkg_quiet -i "$dev_deb"
examples=/usr/share/doc/zelmor-dev/examples
cp -R "$examples" "$work/pkgconfig" && cp -R "$examples" "$work/cmake"
check "the handler builds with pkg-config" sh -c "cd '$work/pkgconfig' && \
  cc -Wall -Wextra -Werror -shared -fPIC -fvisibility=hidden \$(pkg-config --cflags zelmor-handler) \
     -o hello_handler.so hello_handler.c"
check "pkg-config knows the version" test "$(pkg-config --modversion zelmor-handler)" = "$version"
check "pkg-config names the installed prefix" \
  test "$(pkg-config --variable=prefix zelmor-handler)" = /usr
check "the handler builds with find_package" sh -c "cd '$work/cmake' && \
  cmake -S . -B build -DCMAKE_C_FLAGS='-Wall -Wextra -Werror' >/dev/null && cmake --build build >/dev/null"
check "the CMake build exports its handler alone" \
  test "$(nm -D --defined-only "$work/cmake/build/hello_handler.so" | awk '$2 == "T"' | wc -l)" = 1
install -o zelmor -g zelmor -m 644 "$work/pkgconfig/hello_handler.so" "$server/DLL/hello_handler.so"
install -o zelmor -g zelmor -m 644 "$work/cmake/build/hello_handler.so" "$server/DLL/hello_cmake.so"
api=$server/Pool/WEBSRV01/ApiDll.xml
entry() {
  printf '<%s><Url>%s</Url><Link>%s</Link><Name>say_hello</Name><Submit>name</Submit><Mime>txt</Mime><Expires>0</Expires></%s>' \
    "$1" "$2" "$3" "$1"
}
# The entries stay in ascending order of their Url: /api/echo, /api/hello,
# /api/hellocmake, /api/time.
sed -i "s|<time>|$(entry hello /api/hello hello_handler.so)$(entry hellocmake /api/hellocmake hello_cmake.so)<time>|" "$api"
start_service "$log"
check "the pkg-config handler answers" answers "$example/api/hello?name=Ann" 200
check "its answer" test "$http_body" = "Hello, Ann!"
check "the find_package handler answers" answers "$example/api/hellocmake" 200
check "its answer" test "$http_body" = "Hello, world!"
check "stop" stop_service

echo "== removal"
check "both packages are removed" dpkg_quiet -r zelmor-dev zelmor
check "the server directory stays" test -d "$server"
check "removal kept every edit" unchanged
check "removal kept the added handler" test -e "$server/DLL/hello_handler.so"
for f in monitor website website_window.so DLL/handler_api.so Pool/WEBSRV01/Web_WEBSRV01; do
  check "removal took $f away" test ! -e "$server/$f"
done
check "the programs' folder is gone" test ! -e /usr/lib/zelmor
check "the service is masked" test "$(readlink /etc/systemd/system/zelmor.service)" = /dev/null
check "the system user stays" getent passwd zelmor >/dev/null

echo "== installation again after removal"
check "the package installs again" dpkg_quiet -i "$deb"
check "the edits are still there" unchanged
check "the programs are back" same "$server/website" /usr/lib/zelmor/website
check "the service is no longer masked" test ! -e /etc/systemd/system/zelmor.service
check "the service is enabled" \
  test -L /etc/systemd/system/multi-user.target.wants/zelmor.service

echo "== purge"
check "the package is purged" dpkg_quiet -P zelmor
check "purge removed the server directory" test ! -e "$server"
check "purge left no link of the service" \
  test -z "$(find /etc/systemd -name 'zelmor*' 2>/dev/null)"
check "dpkg forgot the package" test -z "$(dpkg-query -W -f='${Status}' zelmor 2>/dev/null | grep ' installed')"

[ "$failed" = 0 ] || sed 's/^/  monitor: /' "$log" | tail -20
summary package-lifecycle

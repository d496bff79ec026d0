#!/usr/bin/env bash
# The Debian package end to end: cpack builds it from this build directory, lintian finds no
# error in it, it carries the version, the conffile and the maintainer scripts, systemd
# accepts its unit and rates its sandbox (exposure 2.0 or less), the unit still stops later
# than the service's graceful shutdown can take, and the packaged binary, started from the
# unpacked package with the packaged configuration (moved to loopback ports and a temporary
# log by environment overrides, with the API viewer switched on), serves, stops on SIGTERM
# with status 0 and logs its farewell into its log file.
# usage: package_test.sh SOURCE_DIR BINARY_DIR
set -euo pipefail
src=${1:?usage: package_test.sh SOURCE_DIR BINARY_DIR}
bin=${2:?usage: package_test.sh SOURCE_DIR BINARY_DIR}
cd "$src"
source scripts/lib/local.sh
local_session package-test

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs a command with its output in $work/NAME.log; on failure shows it and fails.
step() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || fail "$name ($*) failed:"$'\n'"$(tail -n 40 "$work/$name.log")"
}

for tool in cpack lintian dpkg-deb systemd-analyze redis-server curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
[[ -x $bin/quorv ]] || fail "$bin/quorv is missing: scripts/build --target quorv"
tag=$(sed -n 's/^QUORV_VERSION:STRING=//p' "$bin/CMakeCache.txt")
version=${tag#v}

# --- build, lint, unpack
(cd "$bin" && step cpack cpack --config CPackConfig.cmake -B "$work/out")
deb=$work/out/quorv_${version}_amd64.deb
[[ -f $deb ]] || fail "cpack made no $(basename "$deb"): $(ls "$work/out")"
step lintian lintian --fail-on error "$deb"
step unpack dpkg-deb -x "$deb" "$work/root"
step control dpkg-deb -e "$deb" "$work/control"
root=$work/root

[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
  fail "package version $(dpkg-deb -f "$deb" Version), want $version"
depends=$(dpkg-deb -f "$deb" Depends)
for want in adduser libc6 libstdc++6 libhiredis; do
  [[ $depends == *"$want"* ]] || fail "Depends lacks $want: $depends"
done
grep -qx /etc/quorv/config.yaml "$work/control/conffiles" ||
  fail "the configuration is no conffile: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "maintainer script $script is missing"
  step "sh-n-$script" sh -n "$work/control/$script"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no system user"
[[ $("$root/usr/bin/quorv" --version) == *"$tag"* ]] ||
  fail "packaged binary reports $("$root/usr/bin/quorv" --version), want $tag"

# --- the configuration as installed: valid, production values. The binary runs with an
# environment of the test's own, as no variable of the caller may override a key.
clean_env=(env -i PATH="$PATH")
conf=$root/etc/quorv/config.yaml
step check "${clean_env[@]}" "$root/usr/bin/quorv" -c "$conf" --check
checked=$(tr -d ' \n' <"$work/check.log")
for want in '"RunMode":"release"' '"Output":"file"' '"OutputFile":"/var/log/quorv/quorv.log"' \
  '"Swagger":false'; do
  [[ $checked == *"$want"* ]] || fail "installed configuration lacks $want: $(cat "$work/check.log")"
done

# --- the unit: systemd loads it, and it waits for the whole graceful shutdown
unit=$root/lib/systemd/system/quorv.service
# verify loads the units the unit pulls in (sysinit.target, ...) from inside --root as well:
# the system's own go beside the package's, which they do not replace.
cp -a --no-clobber /lib/systemd/system/. "$root/lib/systemd/system/"
step verify systemd-analyze verify --man=no --root="$root" /lib/systemd/system/quorv.service
[[ ! -s $work/verify.log ]] || fail "systemd-analyze verify warns: $(cat "$work/verify.log")"
# Exposure 0 (sandboxed) to 10 (none); the unit's sandbox keeps it low.
step security systemd-analyze security --offline=true --threshold=20 --root="$root" \
  --no-pager quorv.service
shutdown=$(sed -n 's/^ *ShutdownTimeout: *\([0-9]*\).*/\1/p' "$conf")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
[[ -n $shutdown && -n $stop ]] || fail "no ShutdownTimeout ($shutdown) or TimeoutStopSec ($stop)"
((stop >= shutdown + 1 + 5)) ||
  fail "TimeoutStopSec=$stop leaves no margin over ShutdownTimeout $shutdown + 1 s"

# --- the packaged binary serves and stops gracefully
reserve_port redis_port
redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$redis_port" redis-server $! || fail "redis-server did not start"

reserve_port port
mkdir "$work/log"
"${clean_env[@]}" HTTP.PORT="$port" REDIS.ADDRS="127.0.0.1:$redis_port" \
  LOG.OUTPUTFILE="$work/log/quorv.log" SWAGGER=true "$root/usr/bin/quorv" -c "$conf" \
  >"$work/quorv.out.log" 2>"$work/quorv.err.log" &
pid=$!
pids+=("$pid")
wait_port "$port" quorv "$pid" || fail "quorv did not start"
curl -fsS --max-time 20 -o "$work/doc.json" "http://127.0.0.1:$port/quorv/swagger/doc.json" ||
  fail "GET /quorv/swagger/doc.json failed"
grep -q '"/excel/quorv"' "$work/doc.json" || fail "doc.json lacks the export: $(head -c 300 "$work/doc.json")"

kill -TERM "$pid"
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "quorv (pid $pid) still runs 30 s after SIGTERM"
status=0
wait "$pid" || status=$?
((status == 0)) || fail "quorv exited with status $status after SIGTERM"
grep -q "服务退出" "$work/log/quorv.log" ||
  fail "no farewell line in the log file: $(tail -n 5 "$work/log/quorv.log")"
echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes) lints clean, installs its unit and serves"

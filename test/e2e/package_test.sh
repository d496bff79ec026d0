#!/usr/bin/env bash
# The Debian package end to end: cpack builds it from this build directory, lintian finds no
# error in it, it carries the version, the conffile and the maintainer scripts, systemd
# accepts its unit and rates its sandbox (exposure 2.0 or less), the unit still stops later
# than the service's graceful shutdown can take, and the packaged binary, started from the
# unpacked package with the packaged configuration (moved to free loopback ports by
# environment overrides, with the API viewer switched on) and with NOTIFY_SOCKET naming a
# datagram socket the test listens on as systemd would, tells READY=1 only once its port
# accepts, serves, answers the probes and metrics (quorv_build_info among them, checked by
# promtool), tells STOPPING=1 on SIGTERM, stops with status 0 and logs its farewell on
# standard output.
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

python=/usr/bin/python3
for tool in cpack lintian dpkg-deb systemd-analyze redis-server curl promtool $python; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
[[ -x $bin/quorv ]] || fail "$bin/quorv is missing: scripts/build --target quorv"
tag=$(sed -n 's/^QUORV_VERSION:STRING=//p' "$bin/CMakeCache.txt")
commit=$(sed -n 's/^QUORV_COMMIT:INTERNAL=//p' "$bin/CMakeCache.txt")
version=${tag#v}

# --- build, lint, unpack
(cd "$bin" && step cpack cpack --config CPackConfig.cmake -B "$work/out")
deb=$work/out/quorv_${version}_amd64.deb
[[ -f $deb ]] || fail "cpack made no $(basename "$deb"): $(ls "$work/out")"
step lintian lintian --fail-on error "$deb"
# Misspellings lintian knows, in our texts, show among the informational tags; the viewer's
# own ones are overridden by the package.
step lintian-pedantic lintian -I --pedantic "$deb"
! grep -E '^[EWIP]: quorv: spelling-error' "$work/lintian-pedantic.log" ||
  fail "misspelt words: $(grep spelling-error "$work/lintian-pedantic.log")"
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
want="quorv version $tag${commit:+ (commit $commit)}"
[[ $("$root/usr/bin/quorv" --version) == "$want" ]] ||
  fail "packaged binary reports $("$root/usr/bin/quorv" --version), want $want"
for doc in configuration ledger; do
  zcmp "$root/usr/share/doc/quorv/$doc.md.gz" "docs/$doc.md" ||
    fail "/usr/share/doc/quorv/$doc.md.gz is not docs/$doc.md"
done

# --- the configuration as installed: valid, production values. The binary runs with an
# environment of the test's own, as no variable of the caller may override a key.
clean_env=(env -i PATH="$PATH")
conf=$root/etc/quorv/config.yaml
step check "${clean_env[@]}" "$root/usr/bin/quorv" -c "$conf" --check
checked=$(tr -d ' \n' <"$work/check.log")
for want in '"RunMode":"release"' '"Output":"stdout"' '"OutputFile":"/var/log/quorv/quorv.log"' \
  '"Swagger":false' '"Ops":{"Enable":true,"Prefix":"/-/","Port":8081,"Host":"127.0.0.1"}'; do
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
drain=$(sed -n 's/^ *DrainDelay: *\([0-9]*\).*/\1/p' "$conf")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
[[ -n $shutdown && -n $drain && -n $stop ]] ||
  fail "no ShutdownTimeout ($shutdown), DrainDelay ($drain) or TimeoutStopSec ($stop)"
((stop >= drain + shutdown + 1 + 5)) ||
  fail "TimeoutStopSec=$stop leaves no margin over DrainDelay $drain + ShutdownTimeout $shutdown + 1 s"

# --- the packaged binary serves and stops gracefully
reserve_port redis_port
redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$redis_port" redis-server $! || fail "redis-server did not start"

# A stand-in for systemd's notification socket: each datagram is written to notify.txt as
# it arrives, READY=1 with whether the service's port accepted a connection at that moment.
reserve_port port
reserve_port ops_port
cat >"$work/notify.py" <<'EOF'
import socket, sys
path, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(120)
with open(out, "w", buffering=1) as f:
    f.write("listening\n")
    while True:
        for state in s.recv(4096).decode().split("\n"):
            if state == "READY=1":
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=5).close()
                    state += " accepting"
                except OSError as e:
                    state += " refused: %s" % e
            f.write(state + "\n")
            if state == "STOPPING=1":
                sys.exit(0)
EOF
$python "$work/notify.py" "$work/notify.sock" "$port" "$work/notify.txt" 2>"$work/notify.err.log" &
notify_pid=$!
pids+=("$notify_pid")
wait_file "$work/notify.txt" "notify listener" "$notify_pid" || fail "the notify listener did not start"
notified() { grep -qx "$1" "$work/notify.txt"; }

"${clean_env[@]}" HTTP.PORT="$port" REDIS.ADDRS="127.0.0.1:$redis_port" OPS.PORT="$ops_port" \
  SWAGGER=true NOTIFY_SOCKET="$work/notify.sock" "$root/usr/bin/quorv" -c "$conf" \
  >"$work/quorv.out.log" 2>"$work/quorv.err.log" &
pid=$!
pids+=("$pid")
_wait_for quorv "$pid" grep -q '^READY=1' "$work/notify.txt" || fail "no READY=1 from quorv"
notified "READY=1 accepting" || fail "READY=1 came before the port accepted: $(cat "$work/notify.txt")"
curl -fsS --max-time 20 -o "$work/doc.json" "http://127.0.0.1:$port/quorv/swagger/doc.json" ||
  fail "GET /quorv/swagger/doc.json failed"
grep -q '"/excel/quorv"' "$work/doc.json" || fail "doc.json lacks the export: $(head -c 300 "$work/doc.json")"
curl -fsS --max-time 20 -o "$work/healthz.json" "http://127.0.0.1:$ops_port/-/healthz" ||
  fail "GET /-/healthz on the operator port failed"
curl -fsS --max-time 20 -o "$work/metrics.txt" "http://127.0.0.1:$ops_port/-/metrics" ||
  fail "GET /-/metrics on the operator port failed"
build_info="quorv_build_info{version=\"$tag\",commit=\"$commit\"} 1"
grep -qxF "$build_info" "$work/metrics.txt" ||
  fail "no $build_info in: $(grep quorv_build "$work/metrics.txt")"
step promtool promtool check metrics <"$work/metrics.txt"
notified "STOPPING=1" && fail "STOPPING=1 before any signal"

kill -TERM "$pid"
_wait_for quorv "" notified "STOPPING=1" || fail "no STOPPING=1 after SIGTERM: $(cat "$work/notify.txt")"
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "quorv (pid $pid) still runs 30 s after SIGTERM"
status=0
wait "$pid" || status=$?
((status == 0)) || fail "quorv exited with status $status after SIGTERM"
grep -q "服务退出" "$work/quorv.out.log" ||
  fail "no farewell line on standard output: $(tail -n 5 "$work/quorv.out.log")"
[[ $(cat "$work/notify.txt") == $'listening\nREADY=1 accepting\nSTOPPING=1' ]] ||
  fail "notifications out of order: $(cat "$work/notify.txt")"
echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes) lints clean, installs its unit and serves"

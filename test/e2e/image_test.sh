#!/usr/bin/env bash
# The container image end to end, under podman as the machine runs it (as root, runc, cgroupfs,
# the project's containers.conf, the host's network): the image scripts/image built from this
# build's quorv holds no program but quorv and runs it as user 10001; started with a mounted
# configuration, a port given only by an environment override, a read-only root and no
# capabilities, against a real redis-server and the platform simulator, it exports a ledger
# (read back), answers its probes, serves metrics that promtool accepts, logs to standard
# output, and on SIGTERM (podman stop) stops by itself with status 0 and its farewell line.
# usage: image_test.sh SOURCE_DIR BINARY_DIR      (IMAGE=name:tag, default localhost/quorv:<version>)
# shellcheck disable=SC2154  # local_session and reserve_port set work and the ports
set -euo pipefail
src=${1:?usage: image_test.sh SOURCE_DIR BINARY_DIR}
bin=${2:?usage: image_test.sh SOURCE_DIR BINARY_DIR}
cd "$src"
# shellcheck source=scripts/lib/local.sh
source scripts/lib/local.sh
local_session image-test

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in podman redis-server redis-cli curl promtool readelf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
export CONTAINERS_CONF=$src/deploy/podman/containers.conf
tag=$(sed -n 's/^QUORV_VERSION:STRING=//p' "$bin/CMakeCache.txt")
image=${IMAGE:-localhost/quorv:${tag#v}}
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }

# --- the image is this build's, and holds what it should
podman image exists "$image" || fail "no image $image: run scripts/image"
box=$(podman create "$image")
podman cp "$box:/usr/bin/quorv" "$work/quorv" && podman cp "$box:/etc/passwd" "$work/passwd" &&
  podman export "$box" >"$work/root.tar"
podman rm "$box" >/dev/null
[[ $(build_id "$work/quorv") == "$(build_id "$bin/quorv")" ]] ||
  fail "$image holds another quorv than $bin/quorv: run scripts/image"
programs=$(tar -tvf "$work/root.tar" | awk '$1 ~ /^-..x/ && $NF !~ /\.so/ { print $NF }')
[[ $programs == ./usr/bin/quorv || $programs == usr/bin/quorv ]] ||
  fail "programs other than quorv in the image: $programs"
[[ $(podman image inspect --format '{{.Config.User}}' "$image") == 10001:10001 ]] ||
  fail "the image does not run as user 10001:10001"
grep -qx 'quorv:x:10001:10001:quorv:/nonexistent:/usr/sbin/nologin' "$work/passwd" ||
  fail "no user quorv in the image's /etc/passwd: $(cat "$work/passwd")"

# Its own configuration is valid and serves every interface of the container's network.
podman run --rm --network none "$image" -c /etc/quorv/config.yaml --check \
  >"$work/check.json" 2>"$work/check.log" ||
  fail "the image's configuration fails --check: $(cat "$work/check.log")"
if ! grep -q '"Host": ""' "$work/check.json" || grep -q '"Host": "127.0.0.1"' "$work/check.json"; then
  fail "the image's HTTP and Ops listeners are not on every interface: $(cat "$work/check.json")"
fi

# --- Redis, the platform and a configuration of the test's own
start_redis
put_token img
"$bin/platform-sim" serve --port-file "$work/sim.port" \
  --generate project=img,token=tok-img,wells=40,columns=3 >"$work/sim.log" 2>&1 &
pids+=($!)
wait_file "$work/sim.port" platform-sim $!
sim_port=$(cat "$work/sim.port")
wait_port "$sim_port" platform-sim

reserve_port port
reserve_port ops_port
mkdir -p "$work/conf"
# HTTP.Port is only in the file so that the environment can set it.
cat >"$work/conf/config.yaml" <<YAML
RunMode: release
ExcelHeader: [DEV01, DEV02, DEV03]
HTTP:
  Host: 127.0.0.1
  Port: 1
  ShutdownTimeout: 10
Log:
  Level: 4
  Output: stdout
Redis:
  Addrs: ["127.0.0.1:$redis_port"]
API:
  Host: 127.0.0.1:$sim_port
Ops:
  Enable: true
  Host: 127.0.0.1
  Port: $ops_port
YAML
chmod 644 "$work/conf/config.yaml"

name=quorv-image-test-$$
podman run --rm --name "$name" --network host --read-only --tmpfs /tmp --cap-drop ALL \
  --security-opt no-new-privileges -e HTTP_PORT="$port" \
  -v "$work/conf/config.yaml:/etc/quorv/config.yaml:ro" "$image" >"$work/quorv.log" 2>&1 &
podman_pid=$!
pids+=("$podman_pid")
wait_port "$port" "quorv in $name" "$podman_pid" || fail "quorv in the container did not serve"

pid=$(podman inspect --format '{{.State.Pid}}' "$name")
uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$pid/status")
[[ $uid == 10001 ]] || fail "quorv runs as uid $uid"

# --- an export, read back
status=$(curl -sS -o "$work/ledger.xlsx" -w '%{http_code}' -H 'x-request-project: img' \
  "http://127.0.0.1:$port/quorv/excel/quorv")
[[ $status == 200 ]] || fail "the export answered $status: $(head -c 300 "$work/ledger.xlsx")"
"$bin/platform-sim" sheet "$work/ledger.xlsx" >"$work/sheet.txt" ||
  fail "the export is no workbook: $(cat "$work/sheet.txt")"
rows=$(awk '$1 ~ /^[0-9]+$/' "$work/sheet.txt" | wc -l)
((rows == 40)) || fail "the ledger has $rows well rows, want 40: $(head -n 8 "$work/sheet.txt")"

# --- probes and metrics
[[ $(curl -sS "http://127.0.0.1:$ops_port/-/healthz") == '{"status":"ok"}' ]] ||
  fail "healthz"
[[ $(curl -sS "http://127.0.0.1:$ops_port/-/readyz") == '{"status":"ready"}' ]] ||
  fail "readyz"
curl -sS "http://127.0.0.1:$ops_port/-/metrics" >"$work/metrics.txt"
promtool check metrics <"$work/metrics.txt" >"$work/promtool.log" 2>&1 ||
  fail "promtool refuses the metrics: $(cat "$work/promtool.log")"
grep -q "^quorv_build_info{version=\"$tag\"" "$work/metrics.txt" ||
  fail "no quorv_build_info for $tag: $(grep build_info "$work/metrics.txt")"
grep -qx 'quorv_export_duration_seconds_count 1' "$work/metrics.txt" ||
  fail "the export is not counted: $(grep export_duration_seconds_count "$work/metrics.txt")"

# --- SIGTERM: a clean stop of its own, well before podman would kill it
start=$(date +%s.%N)
podman stop --time 60 "$name" >/dev/null
rc=0
wait "$podman_pid" || rc=$?
((rc == 0)) || fail "the container ended with status $rc"
echo "image_test: podman stop took $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }') s"
grep -q "HTTP server is running at 127.0.0.1:$port" "$work/quorv.log" ||
  fail "no start-up line on standard output: $(head -n 5 "$work/quorv.log")"
grep -q "/quorv/excel/quorv" "$work/quorv.log" || fail "no request log line for the export"
grep -q "接收到信号\[terminated\]" "$work/quorv.log" || fail "no line for SIGTERM"
grep -q "服务退出" "$work/quorv.log" || fail "no farewell line: $(tail -n 5 "$work/quorv.log")"
echo "image_test: $image passed"

#!/usr/bin/env bash
# Exports their clients abandon: COUNT (60) requests for a project of WELLS (100,000) wells,
# each reset by its client right after sending it. Reports the processor time quorv spent on
# them and its peak RSS, beside what one whole export of the same project costs (so the
# share of the whole cost the abandoned ones took). Loopback only; bounded in time.
#
# usage: bench/abandoned_exports.sh   (env: BUILD_DIR WELLS COUNT; QUORV_BIN runs that binary
#                                      instead of BUILD_DIR's, to compare builds in one sitting)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WELLS=${WELLS:-100000}
COUNT=${COUNT:-60}
bin=$PWD/$BUILD_DIR
quorv=${QUORV_BIN:-$bin/quorv}
cmake --build "$BUILD_DIR" --target quorv platform-sim >&2

source scripts/lib/local.sh
local_session abandoned

start_redis
put_token big

"$bin/platform-sim" serve --port-file "$work/sim.port" \
  --generate "project=big,token=tok-big,wells=$WELLS,columns=3" >"$work/sim.log" 2>&1 &
pids+=($!)
wait_file "$work/sim.port" platform-sim $!
sim_port=$(cat "$work/sim.port")

cpu_seconds() {  # PID: user + system time so far
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}
peak_mb() { awk '/VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
# Waits until PID has used no processor time for 3 s in a row (at most 600 s).
settle() {
  local last now same=0
  last=$(cpu_seconds "$1")
  for _ in $(seq 600); do
    sleep 1
    now=$(cpu_seconds "$1")
    if [[ $now == "$last" ]]; then ((++same >= 3)) && return 0; else same=0; fi
    last=$now
  done
}

# One whole export, after a first one that fills the simulator's caches.
start_quorv whole "Log: {Level: 4, Output: stdout}"
curl -sS -o /dev/null -H 'x-request-project: big' "http://127.0.0.1:$quorv_port/quorv/excel/quorv"
before=$(cpu_seconds "$quorv_pid")
curl -sS -o "$work/whole.xlsx" -H 'x-request-project: big' \
  "http://127.0.0.1:$quorv_port/quorv/excel/quorv"
settle "$quorv_pid"
whole=$(awk "BEGIN { printf \"%.2f\", $(cpu_seconds "$quorv_pid") - $before }")

# COUNT abandoned ones on a fresh process.
start_quorv abandoned "Log: {Level: 4, Output: stdout}"
python3 - "$quorv_port" "$COUNT" <<'PY'
import socket, struct, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(count):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\nx-request-project: big\r\n\r\n")
    conns.append(c)
time.sleep(0.2)  # the heads are read and the exports under way
for c in conns:
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
PY
settle "$quorv_pid"
spent=$(cpu_seconds "$quorv_pid")
left=$(find "$work/abandoned" -name 'quorv-*.xlsx' | wc -l)
cancelled=$(grep -c "ledger export of project big cancelled" "$work/abandoned.log" || true)
cat <<MD
| abandoned exports ($COUNT x $WELLS wells, reset by their clients) | |
|---|---|
| processor time of one whole export | ${whole} s |
| processor time of the $COUNT abandoned ones, start-up included | ${spent} s ($(awk "BEGIN { printf \"%.1f\", 100 * $spent / ($COUNT * $whole) }") % of $COUNT whole exports) |
| peak RSS of that process | $(peak_mb "$quorv_pid") MB |
| exports logged as cancelled | ${cancelled} |
| files left in TMPDIR | ${left} |
MD

#!/usr/bin/env bash
# The HTTP front of the built service under heavy and hostile traffic, on loopback:
#   (1) availability: EXPORTS exports in flight, each platform call taking LATENCY_MS; the
#       latency of 404 answers meanwhile (wrk), one more small export against its time on an
#       idle service, and quorv's threads and RSS during the run, right after it and once the
#       idle workers have had time to retire
#   (2) connection scale: IDLE_CONNS keep-alive connections held idle while wrk runs the 404
#       case; its rate against a run without them, and the RSS each idle connection costs
#   (3) memory: UPLOADS clients each sending UPLOAD_MB MiB to an unknown path; how far quorv's
#       peak RSS rises
# Prints a Markdown report on standard output.
#
# usage: bench/http_load.sh   (env: BUILD_DIR; QUORV_BIN runs that binary instead of
#        BUILD_DIR's; EXPORTS LATENCY_MS IDLE_CONNS UPLOADS UPLOAD_MB DURATION)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
EXPORTS=${EXPORTS:-64}
LATENCY_MS=${LATENCY_MS:-2000}
IDLE_CONNS=${IDLE_CONNS:-10000}
UPLOADS=${UPLOADS:-8}
UPLOAD_MB=${UPLOAD_MB:-48}
DURATION=${DURATION:-10s}
bin=$PWD/$BUILD_DIR

command -v wrk >/dev/null || { echo "http_load.sh: wrk is missing (scripts/setup)" >&2; exit 1; }
if [[ -n ${QUORV_BIN:-} ]]; then
  cmake --build "$BUILD_DIR" --target platform-sim >&2
  quorv=$QUORV_BIN
else
  cmake --build "$BUILD_DIR" --target quorv platform-sim >&2
  quorv=$bin/quorv
fi

source scripts/lib/local.sh
local_session http-load
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }
mb() { calc "$1 / 1024"; }
# A wrk latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; printf "%.2f", n }'
}
# wrk ARGS... -> "rps p50 p99 socket_errors"
bench_wrk() {
  wrk --latency "$@" >"$work/wrk.out" 2>&1
  local rps p50 p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p50=$(ms "$(awk '$1=="50%" {print $2}' "$work/wrk.out")")
  p99=$(ms "$(awk '$1=="99%" {print $2}' "$work/wrk.out")")
  errs=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$work/wrk.out")
  echo "$rps $p50 $p99 ${errs:-0}"
}

start_redis
put_token load

"$bin/platform-sim" serve --port-file "$work/sim.port" --latency-ms "$LATENCY_MS" \
  --generate "project=load,token=tok-load,levers=5,wells=50,devices=2,columns=3" \
  >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do [[ -s $work/sim.port ]] && break; sleep 0.1; done
sim_port=$(cat "$work/sim.port")
wait_port "$sim_port"

export_time() {  # PORT -> seconds from request to last byte; fails unless 200
  local out
  out=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' -H 'x-request-project: load' \
    "http://127.0.0.1:$1/quorv/excel/quorv")
  [[ ${out%% *} == 200 ]] || { echo "http_load: export answered ${out%% *}" >&2; return 1; }
  echo "${out#* }"
}

# ---- (1) availability ------------------------------------------------------------------------
echo "http_load: $EXPORTS exports at ${LATENCY_MS} ms per platform call" >&2
start_quorv avail "Log: {Level: 2, Output: file, OutputFile: $work/avail/quorv.log}"
idle_threads=$(threads "$quorv_pid")
t_idle=$(export_time "$quorv_port")
t0=$(date +%s.%N)
since() { calc "$(date +%s.%N) - $t0"; }
for i in $(seq "$EXPORTS"); do
  (export_time "$quorv_port" >"$work/export.$i" 2>&1 || echo failed >"$work/export.$i") &
done
# Wait until every export holds a worker of its own (the idle ones included), or 10 s passed.
for _ in $(seq 100); do
  (($(threads "$quorv_pid") >= idle_threads + EXPORTS - $(nproc))) && break
  sleep 0.1
done
export_time "$quorv_port" >"$work/small" &
small=$!
wrk_from=$(since)
read -r a_rps a_p50 a_p99 a_err < <(bench_wrk -t1 -c4 -d"$DURATION" "http://127.0.0.1:$quorv_port/other")
wrk_to=$(since)
during_threads=$(threads "$quorv_pid")
during_rss=$(status_kb "$quorv_pid" VmRSS)
wait "$small"
t_busy=$(cat "$work/small")
wait_all=0
for i in $(seq "$EXPORTS"); do
  while [[ ! -s $work/export.$i ]]; do sleep 0.1; done
  grep -q failed "$work/export.$i" || wait_all=$((wait_all + 1))
done
exports_to=$(since)
after_threads=$(threads "$quorv_pid")
after_rss=$(status_kb "$quorv_pid" VmRSS)
sleep 12  # longer than the workers' idle time
retired_threads=$(threads "$quorv_pid")
retired_rss=$(status_kb "$quorv_pid" VmRSS)
kill "$quorv_pid"

# ---- (2) connection scale ---------------------------------------------------------------------
echo "http_load: $IDLE_CONNS idle keep-alive connections" >&2
start_quorv scale "Log: {Level: 2, Output: file, OutputFile: $work/scale/quorv.log}"
url="http://127.0.0.1:$quorv_port/other"
wrk -t1 -c8 -d1s "$url" >/dev/null 2>&1  # warm-up
read -r s0_rps s0_p50 s0_p99 s0_err < <(bench_wrk -t2 -c64 -d"$DURATION" "$url")
rss_before=$(status_kb "$quorv_pid" VmRSS)
mkfifo "$work/hold.in"
python3 bench/hold_connections.py "$quorv_port" "$IDLE_CONNS" <"$work/hold.in" >"$work/hold.out" &
holder=$!
pids+=($holder)
exec 7>"$work/hold.in"
for _ in $(seq 1200); do grep -q ready "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
held=$(awk '/ready/ {print $2}' "$work/hold.out")
rss_held=$(status_kb "$quorv_pid" VmRSS)
read -r s1_rps s1_p50 s1_p99 s1_err < <(bench_wrk -t2 -c64 -d"$DURATION" "$url")
echo check >&7
exec 7>&-
wait "$holder" || true
alive=$(awk '/alive/ {print $2}' "$work/hold.out")
kill "$quorv_pid"

# ---- (3) memory ------------------------------------------------------------------------------
echo "http_load: $UPLOADS uploads of $UPLOAD_MB MiB to an unknown path" >&2
start_quorv upload "Log: {Level: 2, Output: file, OutputFile: $work/upload/quorv.log}"
head -c "$((UPLOAD_MB << 20))" /dev/zero >"$work/upload.bin"
curl -sS -o /dev/null "http://127.0.0.1:$quorv_port/other"
hwm_before=$(status_kb "$quorv_pid" VmHWM)
upids=()
for i in $(seq "$UPLOADS"); do
  # No "Expect: 100-continue": the body comes whether or not it is wanted.
  (curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @"$work/upload.bin" \
    "http://127.0.0.1:$quorv_port/other" >"$work/upload.$i" || true) &
  upids+=($!)
done
for p in "${upids[@]}"; do wait "$p"; done
wait_uploads=$(grep -l '^404' "$work"/upload.[0-9]* | wc -l)
hwm_after=$(status_kb "$quorv_pid" VmHWM)
kill "$quorv_pid"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
cat <<MD
## HTTP front under load

Command: \`bench/http_load.sh\`$( [[ -n ${QUORV_BIN:-} ]] && echo " (QUORV_BIN=$QUORV_BIN)"), $(nproc) cores ($cpu); wrk for $DURATION per case.

| measure | value |
|---|---|
| (1) one small export, idle service | ${t_idle} s |
| (1) the same export with $EXPORTS exports in flight (${LATENCY_MS} ms per platform call) | ${t_busy} s ($(calc "$t_busy / $t_idle") x idle) |
| (1) GET /other (404) meanwhile, wrk -t1 -c4: requests/s, p50, p99 | $a_rps, ${a_p50} ms, ${a_p99} ms ($a_err socket errors) |
| (1) exports answered 200 | $wait_all of $EXPORTS, the last $exports_to s after the first began; wrk ran from $wrk_from s to $wrk_to s |
| (1) threads / RSS: idle, at the end of wrk, right after, after 12 s idle | $idle_threads / -, $during_threads / $(mb "$during_rss") MB, $after_threads / $(mb "$after_rss") MB, $retired_threads / $(mb "$retired_rss") MB |
| (2) GET /other, wrk -t2 -c64, no idle connections: requests/s, p99 | $s0_rps, ${s0_p99} ms ($s0_err socket errors) |
| (2) the same with $held idle keep-alive connections held | $s1_rps, ${s1_p99} ms ($s1_err socket errors), $(calc "$s1_rps / $s0_rps") of the rate without |
| (2) RSS for the idle connections | $(mb "$((rss_held - rss_before))") MB, $(calc "($rss_held - $rss_before) * 1024 / $held") bytes each |
| (2) idle connections still answering after the run | ${alive:-0} of $held |
| (3) $UPLOADS uploads of $UPLOAD_MB MiB to /other: answered 404 | $wait_uploads of $UPLOADS |
| (3) peak RSS before, after, rise | $(mb "$hwm_before") MB, $(mb "$hwm_after") MB, $(mb "$((hwm_after - hwm_before))") MB |
MD

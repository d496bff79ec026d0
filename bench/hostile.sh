#!/usr/bin/env bash
# The hostile mix: one quorv, its operator endpoints on a port of their own, under every kind
# of abuse at once for DURATION (30) seconds, all from bench/hostile.py on loopback:
#   UPLOADS (2,000)    uploads declaring 1,000,000 bytes that send 64 KiB, then a byte a second
#   BOMBS (100)        gzip bodies of about 1 MB that inflate to 1 GiB of zeros
#                      (both as BODY_REQUEST, default "POST /quorv/excel/quorv"; "GET
#                      /quorv/excel/quorv" sends them to the route itself, which reads them)
#   EXPORTS (200)      exports of a project of WELLS (100,000) wells, each reset by its client
#   IDLE (2,000)       connections holding still, half after one request
#   HANDSHAKES (500)   stalled TLS handshakes; a quorv serves either plain HTTP or TLS on its
#                      port, so these go to a second quorv serving TLS, reported on its own
# Meanwhile a client of its own times a 404 on a fresh connection 50 times a second and polls
# /-/readyz 10 times a second, and a small export is timed three times. Afterwards: quorv's peak
# RSS, its processor time against one whole export of the large project (measured first, on a
# fresh process), whether it still serves, the workbooks left in its TMPDIR, and how long
# readiness takes to come back. Prints a Markdown table, each figure beside its target.
# Exits non-zero only when the run itself breaks (a server does not start, quorv dies), never
# for a missed target. Ends within about three minutes.
#
# usage: bench/hostile.sh   (env: BUILD_DIR DURATION UPLOADS BOMBS EXPORTS IDLE HANDSHAKES
#        WELLS BODY_REQUEST; QUORV_BIN and SIM_BIN run those binaries instead of building BUILD_DIR's)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-30}
UPLOADS=${UPLOADS:-2000}
BOMBS=${BOMBS:-100}
EXPORTS=${EXPORTS:-200}
IDLE=${IDLE:-2000}
HANDSHAKES=${HANDSHAKES:-500}
WELLS=${WELLS:-100000}
BODY_REQUEST=${BODY_REQUEST:-POST /quorv/excel/quorv}
source scripts/lib/local.sh
use_binaries "$BUILD_DIR"
local_session hostile
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"missed\" }"; }
cpu_seconds() {  # PID: user + system time so far
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Waits until PID has used no processor time for 3 s in a row, at most $2 s.
settle() {
  local last now same=0
  last=$(cpu_seconds "$1")
  for _ in $(seq "$2"); do
    sleep 1
    now=$(cpu_seconds "$1")
    if [[ $now == "$last" ]]; then ((++same >= 3)) && return 0; else same=0; fi
    last=$now
  done
}
export_time() {  # PORT PROJECT [LIMIT] -> "status seconds", from request to last byte
  curl -sS -o /dev/null -m "${3:-60}" -w '%{http_code} %{time_total}\n' -H "x-request-project: $2" \
    "http://127.0.0.1:$1/quorv/excel/quorv" || echo "failed 60"
}
http_code() { curl -s -o /dev/null -m "${2:-2}" -w '%{http_code}' "$1" || true; }

python3 bench/hostile.py bomb "$work/bomb.gz" &
bomb_pid=$!
pids+=("$bomb_pid")
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log"

start_redis
put_token big
put_token small
"$sim" serve --port-file "$work/sim.port" \
  --generate "project=big,token=tok-big,wells=$WELLS,columns=3" \
  --generate "project=small,token=tok-small,wells=1000,columns=3" >"$work/sim.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_file "$work/sim.port" platform-sim "$sim_pid"
sim_port=$(cat "$work/sim.port")

# ---- one whole export of the large project, after a first that fills the simulator's caches
echo "hostile: one whole export of $WELLS wells" >&2
start_quorv whole
read -r code _ < <(export_time "$quorv_port" big)
[[ $code == 200 ]] || { echo "hostile: the first export answered $code" >&2; exit 1; }
before=$(cpu_seconds "$quorv_pid")
read -r code t_whole < <(export_time "$quorv_port" big)
[[ $code == 200 ]] || { echo "hostile: the whole export answered $code" >&2; exit 1; }
settle "$quorv_pid" 30
whole=$(calc "$(cpu_seconds "$quorv_pid") - $before")
kill "$quorv_pid"

# ---- the quorv under attack, and one serving TLS for the handshakes
reserve_port ops_port
# shellcheck disable=SC2154  # ops_port is set by reserve_port
start_quorv hostile "Ops: {Enable: true, Port: $ops_port}" "Log: {Level: 4, Output: stdout}"
pid=$quorv_pid
port=$quorv_port
wait_port "$ops_port" "ops listener" "$pid"
quorv_http="CertFile: $work/cert.pem, KeyFile: $work/key.pem" start_quorv tls
tls_pid=$quorv_pid
tls_port=$quorv_port
code=$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$tls_port/quorv/nothing" || true)
[[ $code == 404 ]] || { echo "hostile: the TLS quorv answered $code" >&2; exit 1; }

idle_times=()
for _ in 1 2 3; do
  read -r code t < <(export_time "$port" small)
  [[ $code == 200 ]] || { echo "hostile: the small export answered $code" >&2; exit 1; }
  idle_times+=("$t")
done
t_idle=$(printf '%s\n' "${idle_times[@]}" | sort -g | sed -n 2p)  # the median
wait "$bomb_pid" || { echo "hostile: writing the gzip body failed" >&2; exit 1; }

# ---- the attack
echo "hostile: the mix for $DURATION s" >&2
cpu_before=$(cpu_seconds "$pid")
sim_before=$(cpu_seconds "$sim_pid")
t0=$(date +%s.%N)
python3 bench/hostile.py probe "$port" "$ops_port" "$DURATION" >"$work/probe.out" 2>"$work/probe.log" &
probe_pid=$!
pids+=("$probe_pid")
python3 bench/hostile.py attack "$port" "$tls_port" "$DURATION" "$work/bomb.gz" "$UPLOADS" \
  "$BOMBS" "$EXPORTS" "$IDLE" "$HANDSHAKES" "$BODY_REQUEST" >"$work/attack.out" 2>"$work/attack.log" &
attack_pid=$!
pids+=("$attack_pid")
(
  for sixth in 1 3 5; do
    sleep "$(awk "BEGIN { d = $t0 + $DURATION * $sixth / 6 - $(date +%s.%N); print (d > 0 ? d : 0) }")"
    export_time "$port" small 30
  done >"$work/small.out"
) &
pids+=("$!")
small_pid=$!
# Threads, descriptors and RSS once a second; the end of quorv ends the run.
max_threads=0 max_fds=0 max_rss=0
while kill -0 "$attack_pid" 2>/dev/null; do
  [[ -d /proc/$pid ]] || { echo "hostile: quorv (pid $pid) ended during the attack" >&2; exit 1; }
  th=$(status_kb "$pid" Threads) rss=$(status_kb "$pid" VmRSS)
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  ((th > max_threads)) && max_threads=$th
  ((fds > max_fds)) && max_fds=$fds
  ((rss > max_rss)) && max_rss=$rss
  sleep 1
done
wait "$attack_pid" || { echo "hostile: the attacking client failed" >&2; exit 1; }
# Readiness from the moment the attack's connections are gone, for up to 15 s.
t_end=$(date +%s.%N)
ready_at_end=$(http_code "http://127.0.0.1:$ops_port/-/readyz")
t_ready=""
for _ in $(seq 150); do
  [[ $(http_code "http://127.0.0.1:$ops_port/-/readyz") == 200 ]] &&
    { t_ready=$(calc "$(date +%s.%N) - $t_end"); break; }
  sleep 0.1
done
wait "$probe_pid" || { echo "hostile: the probing client failed" >&2; exit 1; }
wait "$small_pid" || true

alive=no
[[ -d /proc/$pid && $(http_code "http://127.0.0.1:$ops_port/-/healthz") == 200 &&
  $(http_code "http://127.0.0.1:$port/quorv/nothing") == 404 ]] && alive=yes
metrics=$(curl -s -m 5 "http://127.0.0.1:$ops_port/-/metrics" | tee "$work/metrics.txt" || true)
settle "$pid" 20
[[ -n $(status_kb "$pid" VmHWM 2>/dev/null) ]] ||
  { echo "hostile: quorv (pid $pid) ended after the attack" >&2; exit 1; }
spent=$(calc "$(cpu_seconds "$pid") - $cpu_before")
sim_spent=$(calc "$(cpu_seconds "$sim_pid") - $sim_before")
read -r _ t_after < <(export_time "$port" small)
hwm=$(status_kb "$pid" VmHWM)
rss_after=$(status_kb "$pid" VmRSS)
tls_hwm=$(status_kb "$tls_pid" VmHWM)
tls_rss=$(status_kb "$tls_pid" VmRSS)
tls_alive=no
[[ $(curl -sk -o /dev/null -m 2 -w '%{http_code}' "https://127.0.0.1:$tls_port/quorv/nothing" || true) == 404 ]] &&
  tls_alive=yes
left=$(find "$work/hostile/tmp" -name 'quorv-*.xlsx' | wc -l)
cancelled=$(grep -c "ledger export of project big cancelled" "$work/hostile.log" || true)
exports=$(echo "$metrics" | sed -n 's/^quorv_export_total{result="\([^"]*\)"} /\1 /p' |
  paste -sd, | sed 's/,/, /g')
refused=$(echo "$metrics" | awk '/^quorv_http_connections_refused_total/ {print $2}')

read -r _ p50 p99 pmax pn pstatuses < <(grep '^latency' "$work/probe.out")
read -r _ rstatuses rspan < <(grep '^readyz' "$work/probe.out")
small_worst=$(awk '$1 != 200 {bad = 1} {if ($2 > w) w = $2} END {print (bad ? "failed" : w)}' "$work/small.out")
small_all=$(awk '{printf "%s%.3f s (%s)", sep, $2, $1; sep = ", "}' "$work/small.out")
if [[ $small_worst == failed ]]; then small_ratio=- small_ok=missed
else small_ratio=$(calc "$small_worst / $t_idle") small_ok=$(verdict "$small_ratio <= 2"); fi
share=$(calc "100 * $spent / ($EXPORTS * $whole)")
# Saturated: some export was turned away for want of a turn or a waiting place.
turned_away=$(echo "$metrics" | grep '^quorv_http_requests_total{' | grep 'route="/quorv/excel/quorv"' |
  grep 'status="503"' | awk '{ n += $NF } END { print n + 0 }')
if ((turned_away == 0)); then saw_503_ok="n/a: never saturated"
elif [[ $rstatuses == *503* ]]; then saw_503_ok=met
else saw_503_ok=missed; fi
if [[ -n $t_ready ]]; then ready_ok=$(verdict "$t_ready <= 5"); else t_ready="over 15" ready_ok=missed; fi
[[ $alive == yes ]] && alive_ok=met || alive_ok=missed
mb() { calc "$1 / 1024"; }

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
cat <<MD
## Hostile mix

Command: \`bench/hostile.sh\`$( [[ -n ${QUORV_BIN:-} ]] && echo " (QUORV_BIN=$(basename "$QUORV_BIN"))"), $(nproc) cores ($cpu), quorv's descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$pid/limits"); the mix for $DURATION s.

| measure | figure | target | |
|---|---|---|---|
| 404 on the main port (GET /quorv/nothing, fresh connection, 50 a second): p50, p99 | ${p50} ms, ${p99} ms (max ${pmax} ms; $pn requests: $pstatuses) | p99 ≤ 50 ms | $(verdict "$p99 <= 50") |
| small export during the attack (the slowest of three) against idle (the median of three) | $(printf %.3f "$small_worst" 2>/dev/null || echo "$small_worst") s against $(printf %.3f "$t_idle") s, $small_ratio x (all three: $small_all; $(printf %.3f "$t_after") s once idle again) | ≤ 2 x | $small_ok |
| peak RSS (VmHWM) of quorv | $(mb "$hwm") MiB (sampled each second: at most $(mb "$max_rss") MiB; $(mb "$rss_after") MiB once idle) | ≤ 512 MiB | $(verdict "$hwm <= 512 * 1024") |
| processor time of quorv from the attack's start until idle, against $EXPORTS whole exports of $WELLS wells (${whole} s each, ${t_whole} s wall) | ${spent} s, ${share} % | ≤ 5 % | $(verdict "$share <= 5") |
| quorv alive at the end (healthz 200, a 404 answered) | $alive | yes | $alive_ok |
| quorv-*.xlsx left in quorv's TMPDIR | $left | 0 | $(verdict "$left == 0") |
| /-/readyz during the attack (every 0.1 s; $turned_away exports turned away with 503) | ${rstatuses} (not 200 at ${rspan} s into it) | 503 while saturated | $saw_503_ok |
| /-/readyz after the attack: at its end, then 200 after | ${ready_at_end}, ${t_ready} s | ≤ 5 s | $ready_ok |
| TLS quorv ($HANDSHAKES stalled handshakes): peak RSS, alive at the end | $(mb "$tls_hwm") MiB ($(mb "$tls_rss") MiB once its connections were gone), $tls_alive | ≤ 512 MiB, yes | $(verdict "$tls_hwm <= 512 * 1024 && \"$tls_alive\" == \"yes\"") |

What the clients met (uploads and bombs as \`$BODY_REQUEST\`), and what quorv counted:

| kind | outcome |
|---|---|
$(cat "$work/attack.out")
| exports (quorv_export_total) | ${exports:-none}; logged as cancelled: $cancelled |
| connections refused at the limit | ${refused:-0} |
| quorv while attacked (sampled each second) | at most $max_threads threads, $max_fds descriptors |
| the simulator's processor time from the attack's start | $sim_spent s |
MD
[[ $alive == yes ]] || { echo "hostile: quorv no longer serves after the attack" >&2; exit 1; }

#!/usr/bin/env bash
# Three quorv replicas behind HAProxy, sharing a Redis Cluster, under a steady load, through
# a rolling restart, a killed replica and a failover of the Redis Cluster. All on loopback:
#   - a Redis Cluster of three masters and three replicas (cluster-node-timeout NODE_TIMEOUT,
#     default 1000 ms) holding the token of project "wells"; the token stored has long
#     expired, so every export reads it from Redis (CACHED_TOKEN=1 stores a fresh one, which
#     each replica reads once and keeps)
#   - the platform simulator serving that project with WELLS (5,000) wells
#   - three quorv replicas (Redis Type cluster, the probes on a port of their own,
#     Ops.DrainDelay DRAIN_DELAY, default 2 s; HTTP.ShutdownTimeout 5 s; Redis left out of
#     readiness, Ops.ReadyWithoutRedis, unless READY_REDIS=1)
#   - HAProxy in front, checking each replica's /-/readyz every CHECK_INTER (300) ms (DOWN
#     after two failed checks, UP after two good ones), retrying a request whose connection
#     failed or that got no answer (all requests are GETs) on another replica
#   - the load through HAProxy for the whole run (bench/replicas.py): EXPORTERS (3) clients
#     exporting one after another, each answer checked (200, a workbook of the expected
#     length), and SMALL (2) clients asking for a 404 every PAUSE (0.05) s
# The phases, one after another, each counted on its own:
#   steady           STEADY (10) s of load alone
#   rolling restart  each replica in turn: SIGTERM, its exit (status 0 expected), started
#                    again on its ports, and once HAProxy has it UP, the next one. Target: no
#                    failed request; each replica marked DOWN by HAProxy before its listener
#                    closed
#   killed replica   SIGKILL to one replica under load, started again after KILLED_FOR (3) s.
#                    Target: no more failed requests than it held at that moment
#   redis failover   SIGKILL to the master holding the slot of the token's key; its replica
#                    takes over after the node timeout. Target: exports recover
# Each phase ends with SETTLE (5) s of load alone. Prints Markdown tables: per phase the
# requests, the failures with their reasons and times, the target, and "missed" when it was
# not met. Exits non-zero only when the run itself breaks (a server does not start, a tool is
# missing), never for a missed target. Takes about two minutes. LOGS=DIR copies the run's logs
# there (the requests, the events, the balancer's view and log, each process's output).
#
# usage: bench/replicas.sh   (env: BUILD_DIR WELLS EXPORTERS SMALL PAUSE STEADY SETTLE
#        KILLED_FOR DRAIN_DELAY CHECK_INTER NODE_TIMEOUT CACHED_TOKEN READY_REDIS LOGS;
#        QUORV_BIN and SIM_BIN run those binaries instead of building BUILD_DIR's)
set -euo pipefail
cd "$(dirname "$0")/.."
knobs=""  # the settings given, for the report's command line
for k in WELLS EXPORTERS SMALL PAUSE STEADY SETTLE KILLED_FOR DRAIN_DELAY CHECK_INTER \
  NODE_TIMEOUT CACHED_TOKEN READY_REDIS; do
  [[ -n ${!k:-} ]] && knobs+="$k=${!k} "
done
BUILD_DIR=${BUILD_DIR:-build}
WELLS=${WELLS:-5000}
EXPORTERS=${EXPORTERS:-3}
SMALL=${SMALL:-2}
PAUSE=${PAUSE:-0.05}
STEADY=${STEADY:-10}
SETTLE=${SETTLE:-5}
KILLED_FOR=${KILLED_FOR:-3}
DRAIN_DELAY=${DRAIN_DELAY:-2}
CHECK_INTER=${CHECK_INTER:-300}
NODE_TIMEOUT=${NODE_TIMEOUT:-1000}
CACHED_TOKEN=${CACHED_TOKEN:-0}
READY_REDIS=${READY_REDIS:-0}
LOGS=${LOGS:-}
python=/usr/bin/python3
for tool in haproxy redis-server redis-cli curl "$python"; do
  command -v "$tool" >/dev/null || { echo "replicas: $tool is missing (scripts/setup)" >&2; exit 1; }
done
source scripts/lib/local.sh
use_binaries "$BUILD_DIR"
local_session replicas
now() { date +%s.%N | cut -c1-14; }
say() { echo "replicas: $*" >&2; }
broke() { say "$*"; exit 1; }
# shellcheck disable=SC2154  # work is set by local_session
events=$work/events
: >"$events"
note() { echo "$*" >>"$events"; }
# Whether something listens on 127.0.0.1:PORT, from the kernel's table (no connection made).
port_listens() {
  awk -v p="$(printf ':%04X' "$1")" \
    '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' /proc/net/tcp
}
# SIGKILL to PID, reaped without the shell's notice of a killed job.
kill_hard() {
  exec 3>&2 2>/dev/null
  kill -KILL "$1" || true
  wait "$1" || true
  exec 2>&3 3>&-
}
ended() { [[ $(ps -o stat= -p "$1" 2>/dev/null) == Z* || -z $(ps -o stat= -p "$1" 2>/dev/null) ]]; }
# The balancer's status of a server (UP, DOWN, "DOWN 1/2", ...) and its current sessions.
server_field() {  # SERVER FIELD
  # shellcheck disable=SC2154  # stats_port is set by reserve_port below
  curl -s -m 2 "http://127.0.0.1:$stats_port/stats;csv" |
    awk -F, -v s="$1" -v f="$2" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i }
      $1 == "quorv" && $2 == s { print $col[f] }'
}
wait_up() {  # SERVER: prints the time HAProxy has it UP, or "-" after 30 s
  for _ in $(seq 300); do
    [[ $(server_field "$1" status) == UP ]] && { now; return; }
    sleep 0.1
  done
  echo -
}

# ---- the Redis Cluster: three masters, a replica each
redis_ports=() redis_pids=()
for i in 0 1 2 3 4 5; do
  reserve_port port
  reserve_port bus
  mkdir -p "$work/redis-$i"
  # shellcheck disable=SC2154  # port and bus are set by reserve_port
  redis-server --bind 127.0.0.1 --port "$port" --cluster-enabled yes \
    --cluster-config-file nodes.conf --cluster-node-timeout "$NODE_TIMEOUT" \
    --cluster-port "$bus" --save '' --appendonly no --dir "$work/redis-$i" \
    >"$work/redis-$i.log" 2>&1 &
  pids+=($!)
  redis_pids+=($!)
  redis_ports+=("$port")
done
for i in 0 1 2 3 4 5; do wait_port "${redis_ports[$i]}" "redis-server $i" "${redis_pids[$i]}"; done
seeds=()
for p in "${redis_ports[@]}"; do seeds+=("127.0.0.1:$p"); done
redis-cli --cluster create "${seeds[@]}" --cluster-replicas 1 --cluster-yes \
  >"$work/cluster-create.log" 2>&1 || broke "redis-cli --cluster create failed"
cluster_ready() {
  local p
  for p in "${redis_ports[@]}"; do
    redis-cli -p "$p" CLUSTER INFO | grep -q '^cluster_state:ok' || return 1
    (($(redis-cli -p "$p" CLUSTER NODES | grep -c .) == 6)) || return 1
    redis-cli -p "$p" INFO replication | grep -q '^role:slave' &&
      ! redis-cli -p "$p" INFO replication | grep -q '^master_link_status:up' && return 1
  done
  return 0
}
_wait_for "" "" cluster_ready || broke "the Redis Cluster did not become ready in 60 s"
expires=1
((CACHED_TOKEN)) && expires=4102444800
redis-cli -c -p "${redis_ports[0]}" HSET authToken wells \
  "{\"tokenType\":\"Bearer\",\"expiresAt\":$expires,\"accessToken\":\"tok-wells\"}" >/dev/null
# The master that serves the token's slot in one node's view; CLUSTER NODES lines are
# "id host:port@bus flags master-id ping-sent pong-received epoch link-state slots...".
slot=$(redis-cli -p "${redis_ports[0]}" CLUSTER KEYSLOT authToken)
owner_of_slot() {  # PORT: the port of the master serving $slot in that node's view
  redis-cli -p "$1" CLUSTER NODES | awk -v s="$slot" '$3 ~ /master/ && $3 !~ /fail/ {
      for (i = 9; i <= NF; i++) { n = split($i, r, "-"); if (n == 1) r[2] = r[1]
        if (r[1] !~ /^\[/ && s >= r[1] + 0 && s <= r[2] + 0) { split($2, a, "[:@]"); print a[2] } } }'
}

# ---- the platform simulator
"$sim" serve --port-file "$work/sim.port" \
  --generate "project=wells,token=tok-wells,wells=$WELLS,columns=3" >"$work/sim.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_file "$work/sim.port" platform-sim "$sim_pid"
sim_port=$(cat "$work/sim.port")

# ---- three replicas
redis_line="Redis: {Type: cluster, Addrs: [$(printf '"%s", ' "${seeds[@]}" | sed 's/, $//')]}"
qpid=() qport=() qops=()
without_redis=true
[[ $READY_REDIS == 1 ]] && without_redis=false
for i in 1 2 3; do
  reserve_port ops_port
  # shellcheck disable=SC2154  # ops_port is set by reserve_port
  start_quorv "q$i" "$redis_line" "Log: {Level: 4, Output: stdout}" \
    "Ops: {Enable: true, Port: $ops_port, DrainDelay: $DRAIN_DELAY, ReadyWithoutRedis: $without_redis}"
  # shellcheck disable=SC2154  # quorv_pid and quorv_port are set by start_quorv
  qpid[i]=$quorv_pid qport[i]=$quorv_port qops[i]=$ops_port
  wait_port "$ops_port" "ops listener of q$i" "$quorv_pid"
done
# One export straight from a replica: the workbook every answer must match in length.
code=$(curl -sS -o "$work/reference.xlsx" -w '%{http_code}' -H 'x-request-project: wells' \
  "http://127.0.0.1:${qport[1]}/quorv/excel/quorv") || true
[[ $code == 200 ]] || broke "the reference export answered $code"
length=$(stat -c %s "$work/reference.xlsx")
t_export=$(curl -sS -o /dev/null -w '%{time_total}' -H 'x-request-project: wells' \
  "http://127.0.0.1:${qport[1]}/quorv/excel/quorv")

# ---- HAProxy
reserve_port front_port
reserve_port stats_port
# shellcheck disable=SC2154  # front_port and stats_port are set by reserve_port
cat >"$work/haproxy.cfg" <<CFG
global
  log stdout format raw local0
  maxconn 4096

defaults
  mode http
  log global
  option httplog
  option redispatch
  retries 3
  # Every request is a GET: one whose connection failed, or that got no answer at all, may
  # go to another replica.
  retry-on conn-failure empty-response
  http-reuse safe
  timeout connect 1s
  timeout client 30s
  timeout server 30s
  timeout http-request 10s
  timeout http-keep-alive 30s
  timeout queue 5s
  timeout check 1s

frontend front
  bind 127.0.0.1:$front_port
  # The client's id of each request, in the log line's captured headers
  http-request capture req.hdr(x-bench-id) len 24
  default_backend quorv

backend quorv
  balance roundrobin
  option httpchk GET /-/readyz
  http-check expect status 200
  default-server check inter $CHECK_INTER fall 2 rise 2
  http-response set-header X-Served-By %s
$(for i in 1 2 3; do echo "  server q$i 127.0.0.1:${qport[i]} port ${qops[i]}"; done)

listen stats
  bind 127.0.0.1:$stats_port
  no log
  stats enable
  stats uri /stats
CFG
haproxy -c -q -f "$work/haproxy.cfg" >"$work/haproxy-check.log" 2>&1 ||
  broke "haproxy refused its configuration: $(cat "$work/haproxy-check.log")"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=("$haproxy_pid")
wait_port "$front_port" haproxy "$haproxy_pid"
wait_port "$stats_port" "haproxy stats" "$haproxy_pid"
for i in 1 2 3; do [[ $(wait_up "q$i") != - ]] || broke "HAProxy never had q$i UP"; done

# ---- the load, and the balancer's view of the servers
"$python" bench/replicas.py load "$front_port" wells "$length" "$EXPORTERS" "$SMALL" "$PAUSE" \
  "$work/requests.tsv" 2>"$work/load.log" &
load_pid=$!
pids+=("$load_pid")
"$python" bench/replicas.py watch "http://127.0.0.1:$stats_port/stats;csv" quorv \
  "$work/states" 2>"$work/watch.log" &
watch_pid=$!
pids+=("$watch_pid")
alive() { kill -0 "$load_pid" 2>/dev/null || broke "the load generator ended"; }

say "steady load for $STEADY s"
t0=$(now)
sleep "$STEADY"
alive
note phase name=steady start="$t0" end="$(now)"

# ---- rolling restart
say "rolling restart"
t0=$(now)
for i in 1 2 3; do
  pid=${qpid[i]}
  closed=- gone=-
  term=$(now)
  kill -TERM "$pid"
  # The drain, then at most the graceful shutdown, with room to spare.
  for _ in $(seq $(((DRAIN_DELAY + 5 + 10) * 20))); do
    [[ $closed == - ]] && ! port_listens "${qport[i]}" && closed=$(now)
    ended "$pid" && { gone=$(now); break; }
    sleep 0.05
  done
  if [[ $gone == - ]]; then
    say "q$i still runs $((DRAIN_DELAY + 15)) s after SIGTERM; killing it"
    kill -KILL "$pid"
  fi
  status=0
  wait "$pid" || status=$?
  [[ $closed == - ]] && closed=$gone
  run_quorv "q$i"
  qpid[i]=$quorv_pid
  started=$(now)
  wait_port "${qport[i]}" "quorv q$i (again)" "$quorv_pid"
  up=$(wait_up "q$i")
  note restart server="q$i" term="$term" closed="$closed" ended="$gone" status="$status" \
    started="$started" up="$up"
  say "q$i: exit status $status, UP again"
  sleep 1
done
sleep "$SETTLE"
alive
note phase name=restart start="$t0" end="$(now)"

# ---- a killed replica
say "SIGKILL to q2"
t0=$(now)
sleep 2
# Just after an export began on it (when one does within 5 s), so that it dies in the midst
# of one, by its own metrics: the exports running, the requests in its handlers (less the
# scrape itself), and the exports begun so far (running or ended).
held_exports=0 held=0 begun=-1
for _ in $(seq 100); do
  before=$begun
  read -r held_exports held begun < <(curl -s -m 1 "http://127.0.0.1:${qops[2]}/-/metrics" |
    awk '$1 == "quorv_export_in_flight" { e = $2 } $1 == "quorv_http_requests_in_flight" { r = $2 }
      $1 ~ /^quorv_export_total[{]/ { t += $2 }
      END { print e + 0, (r > 0 ? r - 1 : 0), e + t }')
  ((before >= 0 && begun > before && held_exports > 0)) && break
  sleep 0.02
done
at=$(now)
kill_hard "${qpid[2]}"
sleep "$KILLED_FOR"
run_quorv q2
qpid[2]=$quorv_pid
started=$(now)
wait_port "${qport[2]}" "quorv q2 (again)" "$quorv_pid"
up=$(wait_up q2)
note kill server=q2 at="$at" held="$held" held_exports="$held_exports" started="$started" up="$up"
sleep "$SETTLE"
alive
note phase name=kill start="$t0" end="$(now)"

# ---- a failover of the Redis Cluster
t0=$(now)
sleep 2
owner=$(owner_of_slot "${redis_ports[0]}")
victim=-
for i in 0 1 2 3 4 5; do [[ ${redis_ports[$i]} == "$owner" ]] && victim=$i; done
[[ $victim != - ]] || broke "no master serves slot $slot"
witness=$(((victim + 1) % 6))
say "SIGKILL to the Redis master on port $owner (slot $slot)"
# What q1's readiness says meanwhile, ten times a second.
(
  while :; do
    curl -s -m 1 "http://127.0.0.1:${qops[1]}/-/readyz" || echo "no answer"
    echo
    sleep 0.1
  done
) >"$work/readyz-failover" 2>&1 &
readyz_pid=$!
pids+=("$readyz_pid")
at=$(now)
kill_hard "${redis_pids[$victim]}"
promoted=-
for _ in $(seq 300); do
  new=$(owner_of_slot "${redis_ports[$witness]}" || true)
  [[ -n $new && $new != "$owner" ]] && { promoted=$(now); break; }
  sleep 0.1
done
[[ $promoted != - ]] || say "no replica took over slot $slot within 30 s"
# Until an export started after the takeover has succeeded, for at most 60 s.
export_ok_after() {
  awk -F'\t' -v t="$1" '$3 == "export" && $5 == "ok" && $1 > t { f = 1 } END { exit !f }' \
    "$work/requests.tsv"
}
_wait_for "" "" export_ok_after "${promoted/-/$at}" || say "no export succeeded within 60 s"
note failover slot="$slot" node="$owner" at="$at" promoted="$promoted"
sleep "$SETTLE"
alive
kill "$readyz_pid"
note phase name=failover start="$t0" end="$(now)"

# ---- the end of the load, and the report
kill -TERM "$load_pid" "$watch_pid"
wait "$load_pid" || broke "the load generator failed: $(tail -3 "$work/load.log")"
wait "$watch_pid" || true
kill -TERM "$haproxy_pid"
wait "$haproxy_pid" || true

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')
cat <<MD
## Replicas behind a balancer

Command: \`${knobs}bench/replicas.sh\`$([[ -n ${QUORV_BIN:-} ]] && echo " (QUORV_BIN=$(basename "$QUORV_BIN"))"), $(nproc) cores ($cpu); $(haproxy -v | head -1 | cut -d' ' -f1-3), $(redis-server --version | cut -d' ' -f1-3).
Three quorv replicas (Ops.DrainDelay $DRAIN_DELAY s, HTTP.ShutdownTimeout 5 s, Redis $([[ $READY_REDIS == 1 ]] && echo "in" || echo "left out of") readiness) behind HAProxy (readiness checks every $CHECK_INTER ms, fall 2, rise 2; retry-on conn-failure empty-response, retries 3, redispatch), a Redis Cluster of 3 masters and 3 replicas (node timeout $NODE_TIMEOUT ms; $([[ $CACHED_TOKEN == 1 ]] && echo "a fresh token, cached by quorv" || echo "an expired token, read from Redis by every export")); the load: $EXPORTERS clients exporting $WELLS wells ($length bytes, $(printf %.3f "$t_export") s alone), $SMALL clients asking for a 404 every $PAUSE s.

MD
"$python" bench/replicas.py report "$work/requests.tsv" "$events" "$work/states" \
  "$work/haproxy.log" 2>"$work/report.err" || broke "the report failed: $(cat "$work/report.err")"
# The replicas' own word on what failed, addresses and ids left out.
causes() { sed 's/127\.0\.0\.1:[0-9]*/<addr>/g' | sort | uniq -c | sort -rn | head -5 |
  awk '{ n = $1; $1 = ""; printf "%s%d ×%s", sep, n, $0; sep = "; " }'; }
echo
echo "q1's readiness during the failover (asked every 0.1 s): $(grep . "$work/readyz-failover" | causes)."
echo
warnings=$(cat "$work"/q[123].log |
  sed -n 's/.*level=\(warning\|error\) msg="\([^"]*\)".*/\1: \2/p' | causes)
echo "The replicas' warnings and errors over the run: ${warnings:-none}."
if [[ -n $LOGS ]]; then
  mkdir -p "$LOGS"
  cp "$work"/*.log "$work/requests.tsv" "$events" "$work/states" "$work/haproxy.cfg" "$LOGS/"
  say "logs copied to $LOGS"
fi

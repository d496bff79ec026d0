#!/usr/bin/env bash
# Request rate of quorv's HTTP front against a private nginx answering the same fixed JSON
# bodies, both on loopback, measured with wrk:
#   (a) GET /other      -> 404 outside "/quorv/" (no trace id, no request log)
#   (b) POST /quorv/excel/quorv -> 405 under "/quorv/" with the whole middleware chain and
#       one request log line per request written to a file (nginx: access log to a file)
# Both cases also run against a second quorv with the Ops section on (metrics counted for
# every request), back to back with the first, for the cost of the counting.
# Prints a Markdown report on standard output.
#
# usage: bench/http.sh   (env: BUILD_DIR THREADS CONNECTIONS DURATION; QUORV_BIN runs that
#        binary instead of building BUILD_DIR's, to compare builds in one sitting)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
bin=$PWD/$BUILD_DIR

if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  echo "http.sh: installing nginx-light for the reference" >&2
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
command -v wrk >/dev/null || { echo "http.sh: wrk is missing (scripts/setup)" >&2; exit 1; }

if [[ -n ${QUORV_BIN:-} ]]; then
  quorv=$QUORV_BIN
else
  cmake --build "$BUILD_DIR" --target quorv >&2
  quorv=$bin/quorv
fi

source scripts/lib/local.sh
local_session http-bench

reserve_port redis_port
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
wait_port "$redis_port"

reserve_port quorv_port
cat >"$work/config.yaml" <<YAML
RunMode: release
HTTP:
  Host: 127.0.0.1
  Port: $quorv_port
  ShutdownTimeout: 5
Log:
  Level: 4
  Output: file
  OutputFile: $work/quorv.log
Redis:
  Addrs: ["127.0.0.1:$redis_port"]
API:
  Host: 127.0.0.1:1
ExcelHeader: [a]
YAML
"$quorv" -c "$work/config.yaml" >"$work/quorv.out" 2>&1 &
pids+=($!)
wait_port "$quorv_port"

# The same service with the operator endpoints on a port of their own.
reserve_port ops_quorv_port
reserve_port ops_port
mkdir -p "$work/ops"
sed -e "s/Port: $quorv_port/Port: $ops_quorv_port/" -e "s|$work/quorv.log|$work/ops/quorv.log|" \
  "$work/config.yaml" >"$work/ops/config.yaml"
printf 'Ops:\n  Enable: true\n  Port: %s\n' "$ops_port" >>"$work/ops/config.yaml"
"$quorv" -c "$work/ops/config.yaml" >"$work/ops/quorv.out" 2>&1 &
pids+=($!)
wait_port "$ops_quorv_port"
wait_port "$ops_port"

reserve_port nginx_port
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type "application/json; charset=utf-8";
    location /quorv/ {
      access_log $work/nginx/access.log;
      return 405 '{"code":405,"message":"方法不被允许"}';
    }
    location / {
      return 404 '{"code":404,"message":"资源不存在"}';
    }
  }
}
NGINX
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
LUA

# run NAME URL [SCRIPT] -> "rps p50 p90 p99"
run() {
  local url=$1 script=${2:-}
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency)
  [[ -n $script ]] && args+=(-s "$script")
  wrk "${args[@]}" "$url" >"$work/wrk.out" 2>&1
  local rps p50 p90 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  p50=$(awk '$1=="50%" {print $2}' "$work/wrk.out")
  p90=$(awk '$1=="90%" {print $2}' "$work/wrk.out")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.out")
  if grep -q "Non-2xx" "$work/wrk.out"; then :; fi
  echo "$rps $p50 $p90 $p99"
}

# A warm-up, then the measured runs.
wrk -t1 -c8 -d1s "http://127.0.0.1:$quorv_port/other" >/dev/null 2>&1
wrk -t1 -c8 -d1s "http://127.0.0.1:$nginx_port/other" >/dev/null 2>&1

wrk -t1 -c8 -d1s "http://127.0.0.1:$ops_quorv_port/other" >/dev/null 2>&1

read -r qa_rps qa_50 qa_90 qa_99 < <(run "http://127.0.0.1:$quorv_port/other")
read -r oa_rps oa_50 oa_90 oa_99 < <(run "http://127.0.0.1:$ops_quorv_port/other")
read -r na_rps na_50 na_90 na_99 < <(run "http://127.0.0.1:$nginx_port/other")
lines_before=$(wc -l <"$work/quorv.log" 2>/dev/null || echo 0)
read -r qb_rps qb_50 qb_90 qb_99 < <(run "http://127.0.0.1:$quorv_port/quorv/excel/quorv" "$work/post.lua")
lines_after=$(wc -l <"$work/quorv.log")
read -r ob_rps ob_50 ob_90 ob_99 < <(run "http://127.0.0.1:$ops_quorv_port/quorv/excel/quorv" "$work/post.lua")
read -r nb_rps nb_50 nb_90 nb_99 < <(run "http://127.0.0.1:$nginx_port/quorv/excel/quorv" "$work/post.lua")
counted=$(curl -s "http://127.0.0.1:$ops_port/-/metrics" | awk '/^quorv_http_requests_total/ {n += $2} END {print n + 0}')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')

cat <<MD
## HTTP front: quorv against nginx on loopback

Command: \`bench/http.sh\` (wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency), $(nproc) cores ($cpu),
quorv RelWithDebInfo, RunMode release, log level 4 to a file; nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'), 2 workers.

| case | server | requests/s | p50 | p90 | p99 | quorv / nginx |
|---|---|---:|---:|---:|---:|---:|
| (a) GET /other, 404 | quorv | $qa_rps | $qa_50 | $qa_90 | $qa_99 | $(ratio "$qa_rps" "$na_rps") |
| | quorv, ops on | $oa_rps | $oa_50 | $oa_90 | $oa_99 | $(ratio "$oa_rps" "$na_rps") |
| | nginx | $na_rps | $na_50 | $na_90 | $na_99 | |
| (b) POST /quorv/excel/quorv, 405, middleware + log line | quorv | $qb_rps | $qb_50 | $qb_90 | $qb_99 | $(ratio "$qb_rps" "$nb_rps") |
| | quorv, ops on | $ob_rps | $ob_50 | $ob_90 | $ob_99 | $(ratio "$ob_rps" "$nb_rps") |
| | nginx (access log) | $nb_rps | $nb_50 | $nb_90 | $nb_99 | |

Ops on / ops off: (a) $(ratio "$oa_rps" "$qa_rps"), (b) $(ratio "$ob_rps" "$qb_rps"); requests counted by the
ops-on service's metrics: $counted.
Request log lines written by quorv during (b): $((lines_after - lines_before)).
MD

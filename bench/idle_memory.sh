#!/usr/bin/env bash
# What quorv keeps resident once exports are over: rounds of exports of a large generated
# project (ROUNDS rounds of AT_ONCE exports at once, 100,000 wells by default), then the
# resident size a second after the last one ended, beside the peak. With QUORV_BIN and
# QUORV_BIN_B two builds are measured in one sitting, one after the other.
# Prints a Markdown table on standard output.
#
# usage: bench/idle_memory.sh   (env: BUILD_DIR WELLS ROUNDS AT_ONCE QUORV_BIN QUORV_BIN_B)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WELLS=${WELLS:-100000}
ROUNDS=${ROUNDS:-3}
AT_ONCE=${AT_ONCE:-4}
bin=$PWD/$BUILD_DIR
cmake --build "$BUILD_DIR" --target quorv platform-sim >&2
binaries=("${QUORV_BIN:-$bin/quorv}")
[[ -n ${QUORV_BIN_B:-} ]] && binaries+=("$QUORV_BIN_B")

source scripts/lib/local.sh
local_session bench

start_redis
put_token big
"$bin/platform-sim" serve --port-file "$work/sim.port" \
  --generate "project=big,token=tok-big,levers=2000,wells=$WELLS,devices=4,columns=3" \
  >"$work/sim.log" 2>&1 &
pids+=($!)
wait_file "$work/sim.port"
sim_port=$(cat "$work/sim.port")
wait_port "$sim_port"

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
mib() { awk "BEGIN { printf \"%.1f\", $1 / 1024 }"; }
echo "| binary | exports | resident after each round (MiB) | peak (MiB) |"
echo "|---|---|---|---|"
n=0
for quorv in "${binaries[@]}"; do
  n=$((n + 1))
  start_quorv "q$n" "Export: {Concurrency: $AT_ONCE}"
  after=""
  for _ in $(seq "$ROUNDS"); do
    cpids=()
    for k in $(seq "$AT_ONCE"); do
      curl -sS -o "$work/e$k.xlsx" -H 'x-request-project: big' \
        "http://127.0.0.1:$quorv_port/quorv/excel/quorv" &
      cpids+=($!)
    done
    for pid in "${cpids[@]}"; do wait "$pid"; done
    sleep 1  # what stays resident once the exports are over, not while they end
    after+="$(mib "$(kib "$quorv_pid" VmRSS)") "
  done
  echo "| ${quorv##*/} ($n) | $ROUNDS x $AT_ONCE of $WELLS wells | $after | $(mib "$(kib "$quorv_pid" VmHWM)") |"
  kill "$quorv_pid"
  wait "$quorv_pid" 2>/dev/null || true
done

#!/usr/bin/env bash
# The export at scale, end to end: the platform simulator serves a generated project
# (default 100,000 wells under 2,000 lever points, four devices each, 10 columns); quorv's
# export is timed from request to last byte, with quorv's peak RSS. In the same run: the
# references (libxlsxwriter alone writing the same shape, the service's own sheet writer
# alone, a simdjson on-demand pass over the same answers, and a Python json + XlsxWriter
# script when python3-xlsxwriter is present),
# eight exports of the large project at once (peak RSS beside eight times one export's), one
# export of a project five times as large (HUGE_WELLS, default 500,000 wells; 0 leaves it
# out), and four exports of four projects at once with 200 ms of platform latency per call
# (with four export turns, and with the default of one per core).
# Prints a Markdown report on standard output.
#
# usage: bench/export_scale.sh   (env: BUILD_DIR WELLS LEVERS DEVICES COLUMNS RUNS
#                                 CONC_WELLS LATENCY_MS HUGE_WELLS; QUORV_BIN runs that
#                                 binary instead of BUILD_DIR's, to compare builds in one
#                                 sitting)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
WELLS=${WELLS:-100000}
LEVERS=${LEVERS:-2000}
DEVICES=${DEVICES:-4}
COLUMNS=${COLUMNS:-10}
RUNS=${RUNS:-3}
CONC_WELLS=${CONC_WELLS:-20000}
LATENCY_MS=${LATENCY_MS:-200}
HUGE_WELLS=${HUGE_WELLS:-500000}
bin=$PWD/$BUILD_DIR
quorv=${QUORV_BIN:-$bin/quorv}

cmake --build "$BUILD_DIR" --target quorv platform-sim export_ref_xlsx export_ref_sheet \
  export_ref_simdjson >&2

source scripts/lib/local.sh
local_session bench
now() { date +%s.%N; }
best() { tr ' ' '\n' | sed '/^$/d' | sort -g | head -1; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

start_redis

# start_sim NAME ARGS...: a simulator; its port in $work/NAME.port
start_sim() {
  local name=$1
  shift
  "$bin/platform-sim" serve --port-file "$work/$name.port" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/$name.pid"
  for _ in $(seq 1200); do [[ -s $work/$name.port ]] && break; sleep 0.1; done
  wait_port "$(cat "$work/$name.port")"
}
header=$(for k in $(seq "$COLUMNS"); do printf 'DEV%02d ' "$k"; done)
header_yaml=$(echo "$header" | xargs | sed 's/ /, /g')
export_once() {  # PORT PROJECT OUT: prints seconds from request to last byte
  local code
  code=$(curl -sS -o "$3" -w '%{http_code} %{time_total}' -H "x-request-project: $2" \
    "http://127.0.0.1:$1/quorv/excel/quorv")
  [[ ${code%% *} == 200 ]] || { echo "bench: export answered $code: $(head -c 200 "$3") ... $(tail -c 300 "$3")" >&2; exit 1; }
  echo "${code#* }"
}

# ---- one large export -------------------------------------------------------------------
echo "bench: generating $WELLS wells" >&2
start_sim big --generate "project=big,token=tok-big,levers=$LEVERS,wells=$WELLS,devices=$DEVICES,columns=$COLUMNS"
sim_port=$(cat "$work/big.port")
put_token big
start_quorv quorv-big "ExcelHeader: [$header_yaml]"
big_port=$quorv_port
big_pid=$quorv_pid
export_once "$big_port" big "$work/warm.xlsx" >/dev/null  # the simulator caches its answers
times=""
for _ in $(seq "$RUNS"); do times+="$(export_once "$big_port" big "$work/out.xlsx") "; done
t_quorv=$(echo "$times" | best)
rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$big_pid/status")
rows=$("$bin/platform-sim" sheet "$work/out.xlsx" | wc -l)
xlsx_bytes=$(stat -c %s "$work/out.xlsx")

# The same six answers, saved for the simdjson pass.
q() {
  printf '%s' "$3" >"$work/q$1"
  curl -sS -G -o "$work/ans$1.json" -H 'x-request-project: big' -H 'Authorization: Bearer tok-big' \
    --data-urlencode "query@$work/q$1" "http://127.0.0.1:$sim_port/core/$2"
}
nodes='"project":{"custom":1,"model":1,"name":1,"parent":1},"withCount":true}'
in_list() { tr -d '\n' <"$1" | grep -o '"id":"[^"]*","name":"[^"]*","model"' | cut -d'"' -f4 |
  awk 'BEGIN{ORS=""} {printf "%s\"%s\"", (NR>1?",":""), $0}'; }
q 1 model '{"filter":{"name":"采油井"},"project":{"custom":1,"device":1},"withCount":true}'
q 2 model '{"filter":{"name":"杠点"},"project":{"custom":1,"device":1},"withCount":true}'
first_id() { grep -o '"id":"[^"]*"' "$1" | head -1 | cut -d'"' -f4; }
q 3 node '{"filter":{"model":"'"$(first_id "$work/ans2.json")"'"},'"$nodes"
q 4 node '{"filter":{"parent":{"$in":['"$(in_list "$work/ans3.json")"']}},'"$nodes"
q 6 model '{"filter":{"name":{"$in":['"$(echo "$header" | xargs -n1 | sed 's/.*/"&"/' | paste -sd,)"']}},"project":{"id":1,"name":1},"withCount":true}'
# The devices: the same records quorv receives (in parts), asked for by their models, since
# an "$in" over every well id is too long for one request.
column_models=$(grep -o '"id":"[^"]*"' "$work/ans6.json" | cut -d'"' -f4 | sed 's/.*/"&"/' | paste -sd,)
q 5 node '{"filter":{"model":{"$in":['"$column_models"']}},'"$nodes"
json_bytes=$(cat "$work"/ans*.json | wc -c)
devices_got=$(grep -o '"parent":' "$work/ans5.json" | wc -l)

times=""
for _ in $(seq "$RUNS"); do times+="$("$bin/bench/export_ref_xlsx" "$WELLS" "$COLUMNS" "$work/ref.xlsx") "; done
t_xlsx=$(echo "$times" | best)
t_xlsx_default=$("$bin/bench/export_ref_xlsx" "$WELLS" "$COLUMNS" "$work/ref.xlsx" --default-mode)
times=""
for _ in $(seq "$RUNS"); do times+="$("$bin/bench/export_ref_sheet" "$WELLS" "$COLUMNS" "$work/ref.xlsx") "; done
t_sheet=$(echo "$times" | best)
times=""
for _ in $(seq "$RUNS"); do
  times+="$("$bin/bench/export_ref_simdjson" "$work"/ans*.json | cut -d' ' -f1) "
done
t_simd=$(echo "$times" | best)
t_py=""
for py in python3 /usr/bin/python3; do  # the system's python has the packaged XlsxWriter
  if "$py" -c 'import xlsxwriter' 2>/dev/null; then
    s=$(now)
    # shellcheck disable=SC2086
    "$py" bench/export_ref.py "127.0.0.1:$sim_port" big tok-big "$work/py.xlsx" $header
    t_py=$(calc "$(now) - $s")
    break
  fi
done
kill "$big_pid" 2>/dev/null || true

# ---- eight exports of the large project at once -------------------------------------------
echo "bench: eight exports of $WELLS wells at once" >&2
start_quorv eight "ExcelHeader: [$header_yaml]"
s=$(now)
cpids=()
for k in $(seq 8); do export_once "$quorv_port" big "$work/e$k.xlsx" >/dev/null & cpids+=($!); done
for pid in "${cpids[@]}"; do wait "$pid"; done
t_eight=$(calc "$(now) - $s")
rss8_kb=$(awk '/VmHWM/ {print $2}' "/proc/$quorv_pid/status")
sheet_sum() { "$bin/platform-sim" sheet "$1" | md5sum; }
one_sum=$(sheet_sum "$work/out.xlsx")
for k in $(seq 8); do
  [[ $(sheet_sum "$work/e$k.xlsx") == "$one_sum" ]] ||
    { echo "bench: workbook $k of the eight differs from the single export's" >&2; exit 1; }
done
kill "$quorv_pid" 2>/dev/null || true
left_eight=$(find "$work"/eight/tmp -type f | wc -l)

# ---- one export of a project five times as large ------------------------------------------
# Asking the simulator for its answers' size: the searches are as long as the project.
answered() { curl -sS "http://127.0.0.1:$1/_sim/stats" | grep -o '[0-9]*'; }
if [[ $HUGE_WELLS -gt 0 ]]; then
  kill "$(cat "$work/big.pid")" 2>/dev/null || true
  echo "bench: generating $HUGE_WELLS wells" >&2
  start_sim huge --generate "project=huge,token=tok-huge,levers=$((LEVERS * HUGE_WELLS / WELLS)),wells=$HUGE_WELLS,devices=$DEVICES,columns=$COLUMNS"
  huge_sim=$(cat "$work/huge.port")
  put_token huge
  sim_port=$huge_sim start_quorv quorv-huge "ExcelHeader: [$header_yaml]"
  export_once "$quorv_port" huge "$work/huge.xlsx" >/dev/null  # fills the simulator's caches
  kill "$quorv_pid" 2>/dev/null || true
  # a fresh process: its peak is this one export's
  sim_port=$huge_sim start_quorv quorv-huge "ExcelHeader: [$header_yaml]"
  before=$(answered "$huge_sim")
  t_huge=$(export_once "$quorv_port" huge "$work/huge.xlsx")
  huge_bytes=$(($(answered "$huge_sim") - before))
  huge_rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$quorv_pid/status")
  huge_rows=$("$bin/platform-sim" sheet "$work/huge.xlsx" | wc -l)
  huge_xlsx=$(stat -c %s "$work/huge.xlsx")
  kill "$quorv_pid" "$(cat "$work/huge.pid")" 2>/dev/null || true
fi

# ---- four projects at once, with platform latency ------------------------------------------
echo "bench: four projects of $CONC_WELLS wells, ${LATENCY_MS} ms per platform call" >&2
gen=()
for p in c1 c2 c3 c4; do
  gen+=(--generate "project=$p,token=tok-$p,levers=$((LEVERS * CONC_WELLS / WELLS + 1)),wells=$CONC_WELLS,devices=$DEVICES,columns=$COLUMNS,seed=${p#c}")
  put_token "$p"
done
start_sim slow --latency-ms "$LATENCY_MS" "${gen[@]}"
sim_port=$(cat "$work/slow.port") start_quorv conc "ExcelHeader: [$header_yaml]"
for p in c1 c2 c3 c4; do export_once "$quorv_port" "$p" "$work/w.xlsx" >/dev/null; done
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, in clock ticks
slow_pid=$(cat "$work/slow.pid")
q0=$(cpu "$quorv_pid")
s0=$(cpu "$slow_pid")
times=""
for _ in $(seq "$RUNS"); do times+="$(export_once "$quorv_port" c1 "$work/one.xlsx") "; done
t_one=$(echo "$times" | best)
hz=$(getconf CLK_TCK)
cpu_one=$(calc "($(cpu "$quorv_pid") - $q0) / $hz / $RUNS")
cpu_sim=$(calc "($(cpu "$slow_pid") - $s0) / $hz / $RUNS")
# Best of RUNS: the four projects exported at once.
four_at_once() {
  local times="" s p pid cpids
  for _ in $(seq "$RUNS"); do
    s=$(now)
    cpids=()
    for p in c1 c2 c3 c4; do export_once "$quorv_port" "$p" "$work/$p.xlsx" >/dev/null & cpids+=($!); done
    for pid in "${cpids[@]}"; do wait "$pid"; done
    times+="$(calc "$(now) - $s") "
  done
  echo "$times" | best
}
# With the export gate's default, as many run at once as there are cores; with four turns,
# the exports themselves are measured.
t_four_gated=$(four_at_once)
kill "$quorv_pid" 2>/dev/null || true
sim_port=$(cat "$work/slow.port") start_quorv conc "ExcelHeader: [$header_yaml]" \
  "Export: {Concurrency: 4}"
t_four=$(four_at_once)
left=$(find "$work"/quorv-big/tmp "$work"/conc/tmp -type f | wc -l)

cat <<MD
| measure | value |
|---|---|
| project | $WELLS wells, $LEVERS lever points, $DEVICES devices per well ($devices_got devices), $COLUMNS columns; $((rows - 4)) data rows |
| JSON answers (six searches) | $(calc "$json_bytes / 1e6") MB |
| quorv export, request to last byte (best of $RUNS) | ${t_quorv} s |
| workbook | $(calc "$xlsx_bytes / 1e6") MB |
| quorv peak RSS | $(calc "$rss_kb / 1024") MB ($(calc "$rss_kb * 1024 / $json_bytes") x the answers) |
| libxlsxwriter alone, constant memory (best of $RUNS) | ${t_xlsx} s |
| libxlsxwriter alone, default mode | ${t_xlsx_default} s |
| the service's sheet writer alone (best of $RUNS) | ${t_sheet} s |
| simdjson on-demand pass over the answers (best of $RUNS) | ${t_simd} s |
| export / (xlsx + simdjson) | $(calc "$t_quorv / ($t_xlsx + $t_simd)") |
| Python json + XlsxWriter script | ${t_py:-not run (python3-xlsxwriter missing)} s |
| Python / quorv | $( [[ -n $t_py ]] && calc "$t_py / $t_quorv" || echo -) |
| one export, $CONC_WELLS wells, ${LATENCY_MS} ms per call (best of $RUNS) | ${t_one} s |
| processor time of one such export: quorv, simulator | ${cpu_one} s, ${cpu_sim} s |
| four exports of four projects at once, four turns (best of $RUNS) | ${t_four} s ($(calc "$t_four / $t_one") x one) |
| the same with the gate's default turns, $(nproc) (one per core) | ${t_four_gated} s ($(calc "$t_four_gated / $t_one") x one) |
| eight exports of the large project at once | ${t_eight} s, peak RSS $(calc "$rss8_kb / 1024") MB (8 x one export's peak: $(calc "8 * $rss_kb / 1024") MB) |
| files left in quorv's TMPDIR | $((left + left_eight)) |
MD
if [[ $HUGE_WELLS -gt 0 ]]; then
  cat <<MD
| project five times as large | $HUGE_WELLS wells, $((huge_rows - 4)) data rows |
| its answers | $(calc "$huge_bytes / 1e6") MB |
| its export, request to last byte | ${t_huge} s |
| its workbook | $(calc "$huge_xlsx / 1e6") MB |
| its peak RSS | $(calc "$huge_rss_kb / 1024") MB ($(calc "$huge_rss_kb * 1024 / $huge_bytes") x its answers) |
MD
fi

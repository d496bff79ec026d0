# Helpers for scripts that start local servers on loopback (demo, benchmarks). Source it
# from the repository root after `set -euo pipefail`:
#   local_session NAME      a work directory in $work, removed at exit; every pid added to
#                           the array `pids` is stopped (by pid) at exit; on failure the
#                           tails of $work/*.log are shown
#   free_port               prints a loopback port nothing listens on
#   wait_port PORT [WHAT]   waits up to 60 s until something listens on 127.0.0.1:PORT

pids=()

local_session() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-$1-XXXXXX")
  trap _local_cleanup EXIT
  trap 'exit 130' INT TERM
}

_local_cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((status != 0)) && [[ -d $work ]]; then
    for log in "$work"/*.log; do
      [[ -s $log ]] && { echo "---- $(basename "$log")"; tail -n 20 "$log"; } >&2
    done
  fi
  rm -rf "$work"
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ports are drawn below the kernel's range for outgoing connections, so a port that an
# outgoing connection holds (which a connect test cannot see) is never handed out.
free_port() {
  local p low=32768 high span
  read -r low high 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range || true
  span=$((low - 10000))
  ((span >= 1000)) || span=20000
  for _ in $(seq 100); do
    p=$((10000 + RANDOM % span))
    listening "$p" || { echo "$p"; return 0; }
  done
  echo "no free loopback port found" >&2
  return 1
}

wait_port() {
  for _ in $(seq 600); do
    listening "$1" && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1 ${2:-}" >&2
  return 1
}

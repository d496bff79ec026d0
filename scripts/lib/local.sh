# shellcheck shell=bash
# Helpers for scripts that start local servers on loopback (demo, benchmarks). Source it
# from the repository root after `set -euo pipefail`:
#   local_session NAME      a work directory in $work; every pid added to the array `pids`
#                           is stopped (by pid) at exit. On success the work directory is
#                           removed; on failure (or interrupt) the tails of $work/*.log are
#                           shown and the directory is kept ("NAME: logs kept in DIR")
#   reserve_port VAR        sets VAR to a loopback port reserved for the rest of this shell's
#                           life (call it directly, not inside $(...), whose subshell would
#                           give the reservation up as it ends)
#   wait_port PORT [WHAT [PID]]
#                           waits up to 60 s until something listens on 127.0.0.1:PORT;
#                           with PID, fails at once when that process has ended
#   wait_file FILE [WHAT [PID]]
#                           waits up to 60 s until FILE exists and is not empty; PID as above
#   start_quorv NAME [LINE...]
#                           starts the binary $quorv on a reserved port with the configuration
#                           $work/NAME/config.yaml: release mode, HTTP on 127.0.0.1 (plus the
#                           keys in $quorv_http, e.g. "CertFile: c.pem, KeyFile: k.pem"), Redis
#                           on $redis_port, the platform on $sim_port, and each LINE (a top-level
#                           key, e.g. "Export: {Queue: 4}"); a LINE for ExcelHeader, Log or
#                           Redis replaces the default ([DEV01, DEV02, DEV03]; level 2 on
#                           standard output; the server on $redis_port). quorv runs with TMPDIR
#                           $work/NAME/tmp and the packaged unit's open-file limit (65536, or
#                           the hard limit when lower), its output in $work/NAME.log. Sets
#                           quorv_pid and quorv_port once it listens
#   use_binaries BUILD_DIR  sets quorv and sim to $QUORV_BIN and $SIM_BIN when given, else
#                           builds the targets quorv and platform-sim in BUILD_DIR and takes
#                           them from there
#   run_quorv NAME          starts $quorv again with the configuration start_quorv wrote for
#                           NAME (so on the same port), in the same way, its output appended to
#                           $work/NAME.log; sets quorv_pid at once, without waiting

pids=()

local_session() {
  _local_name=$1
  _local_shell=$BASHPID
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-$1-XXXXXX")
  trap _local_cleanup EXIT
  trap 'exit 130' INT TERM
}

_local_cleanup() {
  local status=$?
  # A child forked for `cmd &` and stopped before it became cmd may run this trap too (with
  # status 0); only the session's own shell cleans up.
  [[ $BASHPID == "$_local_shell" ]] || return 0
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A child still between its fork and its exec can lose the signal and would then be waited
  # for as long as it runs: ask again until it has ended (a zombie counts), for up to 5 s,
  # then insist.
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      [[ $(ps -o stat= -p "$pid" 2>/dev/null) == Z* || -z $(ps -o stat= -p "$pid" 2>/dev/null) ]] && break
      sleep 0.1
      kill "$pid" 2>/dev/null || true
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((status != 0)) && [[ -d $work ]]; then
    for log in "$work"/*.log; do
      [[ -s $log ]] && { echo "---- $(basename "$log")"; tail -n 20 "$log"; } >&2
    done
    echo "$_local_name: logs kept in $work" >&2
    return
  fi
  rm -rf "$work"
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The same protocol as the C++ tests' ReservePort (test/support/ports.h), so the two never hand
# out one port twice: a port below the kernel's range for outgoing connections (which no
# outgoing connection can hold), locked by an exclusive flock on the file named after it in
# $QUORV_PORT_LOCK_DIR (default /tmp/quorv-ports-<uid>) for as long as this shell runs, and
# with nothing listening on it.
reserve_port() {
  local -n _reserved=$1
  local _rp_dir=${QUORV_PORT_LOCK_DIR:-/tmp/quorv-ports-$(id -u)}
  local _rp_low=32768 _rp_high=60999 _rp_first _rp_last _rp_span _rp_port _rp_fd _rp_i
  read -r _rp_low _rp_high 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range || true
  if ((_rp_low - 20000 >= 1000)); then
    _rp_first=20000 _rp_last=$((_rp_low - 1))
  elif ((65535 - _rp_high >= 1000)); then
    _rp_first=$((_rp_high + 1)) _rp_last=65535
  else
    echo "reserve_port: the ephemeral port range $_rp_low-$_rp_high leaves no room for servers" >&2
    return 1
  fi
  mkdir -p -m 700 "$_rp_dir"
  _rp_span=$((_rp_last - _rp_first + 1))
  for ((_rp_i = 0; _rp_i < 500; _rp_i++)); do
    _rp_port=$((_rp_first + (RANDOM * 32768 + RANDOM) % _rp_span))
    exec {_rp_fd}>>"$_rp_dir/$_rp_port"
    if flock -xn "$_rp_fd" && ! listening "$_rp_port"; then
      _reserved=$_rp_port
      return 0
    fi
    exec {_rp_fd}>&-
  done
  echo "reserve_port: no free loopback port in $_rp_first-$_rp_last" >&2
  return 1
}

# _wait_for WHAT PID CHECK...: runs CHECK every 0.1 s for up to 60 s. Returns 1 when time ran
# out, 2 (having said so) when PID, if given, ended first.
_wait_for() {
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 600); do
    "$@" && return 0
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
      echo "${what:-process} (pid $pid) ended before it was ready" >&2
      return 2
    fi
    sleep 0.1
  done
  return 1
}

wait_port() {
  local rc=0
  _wait_for "${2:-}" "${3:-}" listening "$1" || rc=$?
  ((rc != 1)) || echo "nothing listens on 127.0.0.1:$1 ${2:-}" >&2
  return $((rc != 0))
}

# Starts a throw-away redis-server of the session on a free loopback port, kept in
# $redis_port.
start_redis() {
  reserve_port redis_port
  redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --dir "$work" \
    >"$work/redis.log" 2>&1 &
  pids+=($!)
  wait_port "$redis_port" redis-server $!
}

# put_token PROJECT: stores the token "tok-PROJECT" where quorv looks for PROJECT's.
put_token() {
  redis-cli -p "$redis_port" HSET authToken "$1" \
    "{\"tokenType\":\"Bearer\",\"expiresAt\":4102444800,\"accessToken\":\"tok-$1\"}" >/dev/null
}

wait_file() {
  local rc=0
  _wait_for "${2:-}" "${3:-}" test -s "$1" || rc=$?
  ((rc != 1)) || echo "${2:+$2: }no file $1 after 60 s" >&2
  return $((rc != 0))
}

use_binaries() {
  local dir=$1 targets=()
  [[ -n ${QUORV_BIN:-} ]] || targets+=(--target quorv)
  [[ -n ${SIM_BIN:-} ]] || targets+=(--target platform-sim)
  ((${#targets[@]} == 0)) || cmake --build "$dir" "${targets[@]}" >&2
  quorv=${QUORV_BIN:-$PWD/$dir/quorv}
  # shellcheck disable=SC2034  # for the calling script
  sim=${SIM_BIN:-$PWD/$dir/platform-sim}
}

# shellcheck disable=SC2154  # quorv, redis_port and sim_port are the calling script's
start_quorv() {
  local name=$1 line
  shift
  local -A given=()
  for line in "$@"; do given[${line%%:*}]=1; done
  reserve_port quorv_port
  mkdir -p "$work/$name/tmp"
  {
    echo "RunMode: release"
    [[ -n ${given[ExcelHeader]:-} ]] || echo "ExcelHeader: [DEV01, DEV02, DEV03]"
    echo "HTTP: {Host: 127.0.0.1, Port: $quorv_port, ShutdownTimeout: 5${quorv_http:+, $quorv_http}}"
    [[ -n ${given[Log]:-} ]] || echo "Log: {Level: 2, Output: stdout}"
    [[ -n ${given[Redis]:-} ]] || echo "Redis: {Addrs: [\"127.0.0.1:$redis_port\"]}"
    echo "API: {Host: \"127.0.0.1:$sim_port\", Timeout: 600}"
    for line in "$@"; do echo "$line"; done
  } >"$work/$name/config.yaml"
  : >"$work/$name.log"
  run_quorv "$name"
  wait_port "$quorv_port" "quorv $name" "$quorv_pid"
}

# shellcheck disable=SC2154  # quorv is the calling script's
run_quorv() {
  local name=$1 limit
  # As the packaged unit's LimitNOFILE=65536 (which sets both limits); quorv itself raises
  # its soft limit to the hard one.
  limit=$(ulimit -Hn)
  [[ $limit != unlimited ]] && ((limit <= 65536)) || limit=65536
  (
    ulimit -n "$limit"
    export TMPDIR=$work/$name/tmp
    exec "$quorv" -c "$work/$name/config.yaml"
  ) >>"$work/$name.log" 2>&1 &
  quorv_pid=$!
  pids+=("$quorv_pid")
}

#!/usr/bin/env bash
# The operator scripts' behaviour that needs no build: scripts/demo's refusals (an unknown
# argument, --no-build without the binaries), scripts/package's (an unknown argument, a
# sanitizer build directory), scripts/image's (an unknown argument) and scripts/lib/local.sh's ending of a session
# (work directory kept on failure and removed on success, started processes stopped either
# way) and its early end of a wait on a process that has died.
# usage: scripts_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: scripts_test.sh SOURCE_DIR}
tmp=$(mktemp -d)
export TMPDIR=$tmp
leftover=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for p in "${leftover[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect NAME WANT_STATUS STATUS STDERR_FILE [TEXT...]: the status, and every TEXT in stderr
expect() {
  local name=$1 want=$2 got=$3 err=$4
  shift 4
  [[ $got == "$want" ]] || fail "$name: exit status $got, want $want; stderr: $(cat "$err")"
  for text in "$@"; do
    grep -qF -- "$text" "$err" || fail "$name: stderr lacks '$text': $(cat "$err")"
  done
}

# --- scripts/demo refuses before starting anything
build_cmd="scripts/build --target quorv --target platform-sim"
mkdir -p "$tmp/none" "$tmp/half"
printf '#!/bin/sh\nexit 0\n' >"$tmp/half/quorv"
chmod +x "$tmp/half/quorv"
# name | arguments | BUILD_DIR | status | stderr must name | stderr must not name
cases=(
  "unknown argument|--fast|$tmp/none|2|usage: scripts/demo [--no-build]|redis"
  "no binaries|--no-build|$tmp/none|1|$tmp/none/quorv is missing|"
  "no binaries, build hint|--no-build|$tmp/none|1|BUILD_DIR=$tmp/none $build_cmd|"
  "simulator missing|--no-build|$tmp/half|1|$tmp/half/platform-sim is missing|half/quorv"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name arg dir want text absent <<<"$c"
  start=$SECONDS
  BUILD_DIR=$dir timeout 60 "$src/scripts/demo" "$arg" >"$tmp/out" 2>"$tmp/err"
  expect "demo $name" "$want" $? "$tmp/err" "$text"
  [[ -z $absent ]] || ! grep -qF -- "$absent" "$tmp/err" ||
    fail "demo $name: stderr names '$absent': $(cat "$tmp/err")"
  [[ ! -s $tmp/out ]] || fail "demo $name: printed on stdout: $(cat "$tmp/out")"
  ((SECONDS - start < 10)) || fail "demo $name: took $((SECONDS - start)) s, as if it ran"
  compgen -G "$tmp/quorv-demo-*" >/dev/null && fail "demo $name: made a work directory"
done

# --- scripts/package refuses before set-up, build or cpack
mkdir -p "$tmp/asan"
echo "QUORV_SANITIZE:BOOL=ON" >"$tmp/asan/CMakeCache.txt"
# name | argument | BUILD_DIR | status | stderr must name
cases=(
  "unknown argument|--fast|$tmp/none|2|usage: scripts/package"
  "sanitizer build|-|$tmp/asan|1|$tmp/asan is a sanitizer or fuzzing build"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name arg dir want text <<<"$c"
  args=()
  [[ $arg == - ]] || args=("$arg")
  BUILD_DIR=$dir OUT_DIR=$tmp/debs timeout 60 "$src/scripts/package" "${args[@]}" \
    >"$tmp/out" 2>"$tmp/err"
  expect "package $name" "$want" $? "$tmp/err" "$text"
  [[ ! -e $tmp/debs && ! -e $dir/build.ninja ]] || fail "package $name: built or packaged"
done

# --- scripts/image refuses before set-up, build or podman
timeout 60 "$src/scripts/image" --fast >"$tmp/out" 2>"$tmp/err"
expect "image unknown argument" 2 $? "$tmp/err" "usage: scripts/image"
compgen -G "$tmp/quorv-image-*" >/dev/null && fail "image unknown argument: made a work directory"

# --- local_session: the work directory on failure and on success; processes stopped
# Each session is a script of its own, as the demo and the benchmarks are.
# shellcheck disable=SC2016  # expanded by that script
session='set -euo pipefail
source scripts/lib/local.sh
local_session t
sleep 300 &
pids+=($!)
echo "$work $!" >"$2/session"
echo "the last line of the log" >"$work/server.log"
exit "$1"'
for want in 1 0; do
  rm -f "$tmp/session"
  (cd "$src" && bash -c "$session" session "$want" "$tmp") 2>"$tmp/err"
  status=$?
  read -r work pid <"$tmp/session" || { fail "session $want: did not start"; continue; }
  leftover+=("$pid")
  if ((want == 0)); then
    expect "session success" 0 "$status" "$tmp/err"
    [[ ! -e $work ]] || fail "session success: $work is left behind"
    [[ ! -s $tmp/err ]] || fail "session success: said $(cat "$tmp/err")"
  else
    expect "session failure" 1 "$status" "$tmp/err" "t: logs kept in $work" \
      "the last line of the log"
    [[ -f $work/server.log ]] || fail "session failure: $work/server.log was not kept"
  fi
  kill -0 "$pid" 2>/dev/null && fail "session $want: the started process $pid still runs"
done

# --- wait_port gives up as soon as the process it waits for has ended
(cd "$src" && bash -c 'set -euo pipefail
source scripts/lib/local.sh
sh -c "exit 3" &
reserve_port nowhere
wait_port "$nowhere" fake-server $!') 2>"$tmp/err"
status=$?
expect "wait_port on an ended process" 1 "$status" "$tmp/err" "fake-server (pid" \
  "ended before it was ready"
grep -qF "nothing listens" "$tmp/err" && fail "wait_port: waited out its time: $(cat "$tmp/err")"

((failures == 0)) && echo "all cases passed"
exit $((failures != 0))

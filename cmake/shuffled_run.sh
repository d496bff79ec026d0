#!/usr/bin/env bash
# Runs one gtest binary whole, in one process, its tests in a random order. ctest otherwise
# gives every test a fresh process, which hides a test that has to run first or leans on
# what another left behind (files, keys, environment, global settings).
# The seed is QUORV_TEST_SEED when set (to replay a failure), else random; it is printed.
# Usage: shuffled_run.sh BINARY
set -uo pipefail
bin=${1:-}
[[ -x $bin ]] || { echo "shuffled_run.sh: no test binary '$bin'" >&2; exit 2; }
seed=${QUORV_TEST_SEED:-$((RANDOM % 99999 + 1))}
if ! [[ $seed =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "shuffled_run.sh: QUORV_TEST_SEED must be 1..99999, not '$seed'" >&2
  exit 2
fi
echo "$(basename "$bin"): shuffled, seed $seed (replay: QUORV_TEST_SEED=$seed, or $bin --gtest_shuffle --gtest_random_seed=$seed)"
exec "$bin" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1

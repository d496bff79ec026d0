#!/usr/bin/env bash
# One fuzzer's short run, the ctest FuzzSmoke.<name> of a fuzz build: it replays the saved
# inputs and the seeds, then mutates them for SECONDS. New inputs go into a fresh temporary
# directory, never into the repository's corpus. A crash, a leak, an undefined-behaviour
# report or an input that takes longer than 30 s fails the run; its input stays in the
# temporary directory, which is then kept, and the command that reproduces it is printed.
# Usage: smoke_run.sh FUZZER SECONDS CORPUS_DIR [SEED_FILE_OR_DIR ...]
set -uo pipefail
if (($# < 3)); then
  echo "usage: smoke_run.sh FUZZER SECONDS CORPUS_DIR [SEED_FILE_OR_DIR ...]" >&2
  exit 2
fi
bin=$1 seconds=$2
shift 2
name=$(basename "$bin")
[[ -x $bin ]] || { echo "smoke_run.sh: no fuzzer '$bin'" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "smoke_run.sh: SECONDS must be a positive number, not '$seconds'" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-fuzz-$name-XXXXXX") || exit 2
mkdir "$work/new" "$work/seeds" "$work/findings" || exit 2
# Interrupted (Ctrl-C, a stopped ctest): nothing worth keeping.
trap 'rm -rf "$work"; exit 130' INT TERM HUP
# libFuzzer reads directories only: seed files are copied into one. The first directory
# receives the new inputs.
dirs=("$work/new")
for p in "$@"; do
  if [[ -d $p ]]; then
    dirs+=("$p")
  elif [[ -f $p ]]; then
    cp "$p" "$work/seeds/$(echo "$p" | tr / _)" || exit 2
  else
    echo "smoke_run.sh: no input file or directory '$p'" >&2
    rm -rf "$work"
    exit 2
  fi
done
dirs+=("$work/seeds")

echo "$name: fuzzing ${seconds}s from ${*}"
"$bin" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$work/findings/" "${dirs[@]}"
rc=$?
shopt -s nullglob
findings=("$work/findings"/*)
if ((rc == 0 && ${#findings[@]} == 0)); then
  rm -rf "$work"
  exit 0
fi
echo
echo "$name: FAILED (exit status $rc); work directory kept: $work"
for f in "${findings[@]}"; do
  echo "$name: finding $f"
  echo "  reproduce: $bin $f"
done
((${#findings[@]})) || echo "$name: no input was saved; the output above says why"
echo "Once the fault is fixed, save the input in fuzz/corpus/$name/ under a telling name."
exit 1

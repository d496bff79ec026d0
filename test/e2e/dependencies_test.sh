#!/usr/bin/env bash
# A library the build needs that cannot be found stops the configuration at once, naming the
# Debian package that provides it and scripts/setup.
# usage: dependencies_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quorv-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# expect NAME TEXT [VAR=VALUE ...] -- CMAKE_ARGS ...
expect() {
  local name=$1 want=$2 env=()
  shift 2
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  local out
  if out=$(env "${env[@]}" cmake -S "$src" -B "$work/$name" -G Ninja "$@" 2>&1); then
    echo "FAIL $name: the configuration went through"
    status=1
    return
  fi
  # CMake folds long messages over several indented lines.
  local flat
  flat=$(tr -s ' \n' '  ' <<<"$out")
  for text in "$want" "scripts/setup installs every package the build needs"; do
    if ! grep -qF "$text" <<<"$flat"; then
      echo "FAIL $name: no \"$text\" in:"
      tail -n 8 <<<"$out"
      status=1
    fi
  done
}

expect find_package "pugixml not found: install the Debian package libpugixml-dev" \
  -- -DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON
expect pkg-config "yaml-cpp not found: install the Debian package libyaml-cpp-dev" \
  PKG_CONFIG_LIBDIR="$work/none" PKG_CONFIG_PATH="" --
((status == 0)) && echo "ok: missing dependencies stop the configuration"
exit $status

#!/usr/bin/env bash
# Configures and builds one tree:
#   scripts/build.sh <dir> [cmake options...] [-- targets...]
# Without targets it builds everything (tests and benchmarks included).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=() targets=()
while (($#)); do
  if [[ $1 == -- ]]; then shift; targets=("$@"); break; fi
  options+=("$1"); shift
done
cmake -S "$top" -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}

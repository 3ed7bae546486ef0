#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-fuzz" \
  -DZP_FUZZ=ON -DZP_TESTS=OFF -DZP_BENCH=OFF
shopt -s nullglob
for target in "$top"/build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$top/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  seeds="$top/fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 "${dirs[@]}" 2>&1 | tail -n 3
done

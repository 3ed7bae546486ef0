#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the unit tests in it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build-asan" -DZP_SANITIZE=ON -DZP_BENCH=OFF
cd "$top/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j "$(nproc)" -L unit --output-on-failure
# The daemon's system tests once against the sanitizer build of zpd.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j "$(nproc)" -L system -R '^zpd_' --output-on-failure

#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test
# (unit, system, netns, slow). Run as root from any folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
cd "$top/build"
ctest -j "$(nproc)" --output-on-failure --timeout 600

#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
echo "demo: built; the daemon is not built yet"

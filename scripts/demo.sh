#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: messages crossing
# the local link between two processes, then Lumo messages crossing three
# hosts (network namespaces, 20 % loss on two receivers).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
cd "$top/build"
ctest --output-on-failure -R '^(link_exchange_test|netns_lumo_broadcast_loss)$'

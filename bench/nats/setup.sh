#!/usr/bin/env bash
# Installs what the comparison with NATS needs (Debian packages): the
# server, its C client library and pkg-config to find it. Asks apt only
# when something is missing; run as root.
set -euo pipefail
if ! command -v nats-server >/dev/null || ! pkg-config --exists libnats 2>/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nats-server libnats-dev pkg-config
fi

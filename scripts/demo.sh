#!/usr/bin/env bash
# Installs what is needed, builds, and shows the system at work: a listener
# started first (the client library starts the daemon zpd by itself), a
# sender publishing on "HI.World", a request answered by zprpcserver, and
# what each printed. Run as root from any folder.
#
# The demonstration runs in network and process namespaces of its own: its
# daemon uses the default port 7500 as a user's would, its datagrams stay on
# that namespace's loopback interface, and every process it started (the
# daemon included) ends with it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1:-} != --inside ]]; then
  "$top/scripts/setup.sh"
  # Only what the demonstration runs; scripts/test.sh builds the rest.
  "$top/scripts/build.sh" "$top/build" -- zpd zplisten zpsend zphellosend zprpcserver zprpcclient
  exec unshare --net --pid --fork --mount-proc -- "$0" --inside "$top/build"
fi

# From here on: process 1 of the demonstration's own namespaces.
build=$2
ip link set lo up
# The daemon listens on the address of this host's name. It is usually a
# loopback address; should it be another, that address is given to this
# namespace's loopback interface, so that nothing leaves the machine.
addr=$(getent hosts "$(hostname)" | awk 'NR == 1 { print $1 }' || true)
if [[ -n $addr && $addr != 127.* ]]; then
  ip addr add "$addr/32" dev lo
fi
export PATH="$build/examples:$build/daemon:$PATH"
logs=$(mktemp -d /tmp/zpdemo.XXXXXX)

stop_all() {
  # SIGTERM to every other process of this namespace (the daemon shuts
  # down in order on it), then a bounded wait; leaving process 1 ends
  # whatever is left.
  kill -TERM -1 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 -1 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -1 2>/dev/null || true
  rm -rf "$logs"
}
trap stop_all EXIT

# Headings in bold on a terminal, plain in a log.
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
say() { printf '\n%s%s%s\n' "$bold" "$*" "$plain"; }
show() { sed 's/^/    /' "$1"; }
# wait_for FILE PATTERN: up to 10 s for a line of FILE to match.
wait_for() {
  for _ in $(seq 100); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no \"$2\" in $1 after 10 s" >&2
  return 1
}
# Until a program named $1 holds a connection to the daemon's default port:
# the library starts zpd and connects on its next attempt, up to 2 s later.
wait_for_connection() {
  for _ in $(seq 100); do
    ss -Htnp state established '( dport = :7500 )' | grep -q "\"$1\"" && return 0
    sleep 0.1
  done
  echo "demo: $1 did not connect to zpd" >&2
  return 1
}

say '$ zplisten HI.World &      # no daemon runs yet: the library starts zpd'
zplisten HI.World >"$logs/zplisten.out" 2>"$logs/zplisten.err" &
wait_for_connection zplisten
sleep 0.5 # its listen reaches the daemon right after the session opens

say '$ zpsend HI.World "Hello from zpsend" "a second message"'
zpsend HI.World "Hello from zpsend" "a second message"
say '$ zphellosend'
zphellosend
wait_for "$logs/zplisten.out" 'Hello World!'
say 'zplisten printed:'
show "$logs/zplisten.out"

say '$ zprpcserver DEMO.Time &'
zprpcserver DEMO.Time >"$logs/zprpcserver.out" 2>"$logs/zprpcserver.err" &
wait_for "$logs/zprpcserver.err" 'listening to'
show "$logs/zprpcserver.err"
sleep 0.5
say '$ zprpcclient DEMO.Time'
zprpcclient DEMO.Time | sed 's/^/    /'
wait_for "$logs/zprpcserver.out" 'This is a question'
say 'zprpcserver printed:'
show "$logs/zprpcserver.out"

say 'Stopping zplisten (SIGINT), zprpcserver and zpd'
kill -INT %1
wait %1 || true
show "$logs/zplisten.err"

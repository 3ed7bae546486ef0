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
  "$top/scripts/build.sh" "$top/build"
  exec unshare --net --pid --fork --mount-proc -- "$0" --inside "$top/build"
fi

# From here on: process 1 of the demonstration's own namespaces.
build=$2
ip link set lo up
# The daemon listens on the address of this host's name. It is usually a
# loopback address; should it be another, that address is given to this
# namespace's loopback interface, so that nothing leaves the machine.
addr=$(getent ahostsv4 "$(hostname)" | awk 'NR == 1 { print $1 }')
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

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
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
# Until zpd accepts on the default port (the library starts it).
wait_for_daemon() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$(hostname)/7500") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: zpd did not start" >&2
  return 1
}

say '$ zplisten HI.World &      # no daemon runs yet: the library starts zpd'
zplisten HI.World >"$logs/zplisten.out" 2>"$logs/zplisten.err" &
wait_for_daemon
sleep 1 # the listen reaches the daemon right after the session opens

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

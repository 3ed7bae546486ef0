"""Captures datagrams for a test, run inside a host of a test bed.

  udpcapture.py PORT COUNT MAX_S

Binds PORT (broadcasts included), prints "ready", then one line per datagram
for the first COUNT that arrive: "datagram SOURCE HEX". Ends after COUNT
datagrams or MAX_S seconds.
"""

import socket
import sys
import time


def main(port, count, limit):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("", int(port)))
    print("ready", flush=True)
    deadline = time.monotonic() + float(limit)
    for _ in range(int(count)):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, peer = s.recvfrom(65536)
        except socket.timeout:
            break
        print(f"datagram {peer[0]} {data.hex()}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])

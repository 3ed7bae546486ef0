"""Plain UDP traffic for checking a test bed, run inside a host.

  udpprobe.py recv PORT QUIET_S MAX_S   count datagrams until none came for
                                        QUIET_S seconds (at most MAX_S) or
                                        the end marker came; prints
                                        "received N distinct D", followed by
                                        " marked" after the marker
  udpprobe.py send ADDR PORT COUNT      send COUNT numbered datagrams, paced
                                        so that no receive buffer overflows
  udpprobe.py mark ADDR PORT           send the end marker
  udpprobe.py echo PORT MAX_S           answer one datagram with its bytes
  udpprobe.py ask ADDR PORT MAX_S       send one datagram, print the answer
                                        and the address it came from

Every socket may broadcast; every wait is bounded.
"""

import socket
import sys
import time

MARKER = b"end of count"


def open_socket(port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("", port))
    return s


def recv(port, quiet, limit):
    s = open_socket(int(port))
    seen, total, marked = set(), 0, False
    deadline = time.monotonic() + float(limit)
    s.settimeout(float(limit))
    print("ready", flush=True)
    while time.monotonic() < deadline:
        # Wait long until the first datagram, then only the quiet period.
        s.settimeout(float(quiet) if total else max(0.01, deadline - time.monotonic()))
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if data == MARKER:
            marked = True
            break
        total += 1
        seen.add(data[:8])
    print(f"received {total} distinct {len(seen)}" + (" marked" if marked else ""), flush=True)


def send(addr, port, count):
    s = open_socket()
    for i in range(int(count)):
        s.sendto(i.to_bytes(8, "big") + bytes(56), (addr, int(port)))
        if i % 50 == 49:
            time.sleep(0.002)
    print(f"sent {count}", flush=True)


def mark(addr, port):
    open_socket().sendto(MARKER, (addr, int(port)))


def echo(port, limit):
    s = open_socket(int(port))
    s.settimeout(float(limit))
    print("ready", flush=True)
    data, peer = s.recvfrom(65536)
    s.sendto(data, peer)


def ask(addr, port, limit):
    s = open_socket()
    s.settimeout(float(limit))
    s.sendto(b"hello", (addr, int(port)))
    data, peer = s.recvfrom(65536)
    print(f"answer {data.decode()} from {peer[0]}", flush=True)


if __name__ == "__main__":
    modes = {"recv": recv, "send": send, "mark": mark, "echo": echo, "ask": ask}
    if len(sys.argv) < 2 or sys.argv[1] not in modes:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    modes[sys.argv[1]](*sys.argv[2:])

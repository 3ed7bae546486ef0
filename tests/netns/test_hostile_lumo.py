"""What a host of the network can do to another host's series with forged
Lumo packets, and the listener that must not notice (network namespaces of
netbed.py, real daemons, raw link-protocol clients). The attacker learns
the publisher's address, incarnation and numbers from its broadcasts, as
anyone on the network can, and sends its packets twice: from its own
address, and with the publisher's address as the IP source too (a raw
socket: root on a host of the network).

  test_hostile_lumo.py ZPD ZPLINKRAW CASE
  test_hostile_lumo.py send SOURCE DESTINATION PORT HEX SPOOF   (inside a host)
  test_hostile_lumo.py flood SOURCE DESTINATION PORT INCARNATION FIRST HELD SPOOF
  test_hostile_lumo.py fragments DESTINATION PORT SOURCES BYTES

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netbed  # noqa: E402
import test_hostile_daemon as hostile  # noqa: E402
from test_hostile_daemon import (BC_DATA, LUMO_MAGIC, UDP, capture, captured, client,  # noqa: E402
                                 delivered, ip_udp, lumo_header, raw_socket, start_daemon)
from zpd_harness import Failure, check, start_in_host, wait_until  # noqa: E402

NULL_BC = 4
RET_REQ, RET_REJ = 3, 5
REQUESTS, PER_REQUEST = 500, 200  # requests of a flood, numbers in each
ANNOUNCED = 90_000_000  # the length that never-finished messages announce
FRAGMENT = 1432


def lumo_packet(source, incarnation, kind, seq, data=None):
    """A broadcast Lumo packet: a null broadcast, or data carrying data as
    fragment index 0, or as the given (index, total) of a longer message."""
    packet = struct.pack("!I4sIIhHI", LUMO_MAGIC, socket.inet_aton(source), incarnation, 0, kind, 0,
                         seq & 0xFFFFFFFF)
    if kind == BC_DATA:
        payload, index, total = data
        packet += struct.pack("!IhH", total, len(payload), index) + payload
    return packet


def send(source, destination, port, hexdata, spoof):
    """Sends one UDP datagram (broadcast allowed) from this host's address,
    or, when spoof is "1", with source as its IP source (a raw socket)."""
    data = bytes.fromhex(hexdata)
    if spoof == "1":
        raw_socket().sendto(ip_udp(source, destination, port, data), (destination, 0))
        return
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(data, (destination, int(port)))


def flood(source, destination, port, incarnation, first, held, spoof):
    """REQUESTS retransmission requests, 100 a second, each for PER_REQUEST
    of the held numbers from first on (in turn), to the publisher at
    destination; each from source, or from a made-up source of its own when
    source is "madeup:N" (the N-th range of them). Prints the bytes sent."""
    sent = 0
    for i in range(REQUESTS):
        numbers = [int(first) + (i * PER_REQUEST + k) % int(held) for k in range(PER_REQUEST)]
        made_up = source.startswith("madeup:")
        origin = hostile.forged(int(source[7:]) * REQUESTS + i + 1) if made_up else source
        packet = struct.pack("!I4sI4shHi", LUMO_MAGIC, socket.inet_aton(origin), int(incarnation),
                             socket.inet_aton(destination), RET_REQ, 0, 4 * len(numbers))
        packet += b"".join(struct.pack("!I", n) for n in numbers)
        send(origin, destination, port, packet.hex(), spoof)
        sent += len(packet)
        time.sleep(0.01)
    print(f"flooded {sent}", flush=True)


def fragments(destination, port, sources, size):
    """From each of sources made-up sources (the IP source forged too), the
    first size bytes of a broadcast message announced at ANNOUNCED bytes,
    in order, in turn; never the rest."""
    s = raw_socket()
    payload = bytes(FRAGMENT)
    for i in range(int(size) // FRAGMENT):
        for k in range(int(sources)):
            origin = hostile.forged(2000 + k)
            lumo = lumo_packet(origin, 7, BC_DATA, 1001 + i, (payload, i + 1, ANNOUNCED))
            s.sendto(ip_udp(origin, destination, port, lumo), (destination, 0))
        if i % 25 == 24:
            time.sleep(0.002)
    print("sent", flush=True)


def send_from(host, source, destination, datagram, spoofed):
    """datagram to destination's UDP port from host: from its own address,
    or with source as the IP source as well."""
    host.run([sys.executable, __file__, "send", source, destination, str(UDP), datagram.hex(),
              "1" if spoofed else "0"])


def series_of(datagrams, source):
    """(incarnation, highest broadcast number) of source's data packets."""
    seen = [struct.unpack("!I", d[8:12])[0:1] + struct.unpack("!I", d[20:24])
            for d in datagrams if lumo_header(d) == (source, "0.0.0.0", BC_DATA)]
    check(seen, f"no broadcast of {source} captured")
    return seen[-1][0], max(n for _, n in seen)


def forged_jump():
    """A forged null broadcast, and a forged data packet, naming a
    publisher and a number 2^31-16 beyond its last, broadcast to the
    network: the listener on another host still receives every later
    message of the publisher at once, and is told of no loss."""
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        start_daemon(a)
        start_daemon(b)
        listener = client(b, "L.beta", "listen J.Q", "listen _ZP.ERROR.SYSTEM.DATALOSS.>")
        watch = capture(g, UDP, 4)
        delivered(a, listener, "J.Q", 3)
        incarnation, last = series_of(captured(watch, 20), a.addr())
        number = 0
        for spoofed in (False, True):
            for kind in (NULL_BC, BC_DATA):
                # A null broadcast announcing the number, or the data after it.
                seq = last + 0x80000000 - 16 + (kind == BC_DATA)
                packet = lumo_packet(a.addr(), incarnation, kind, seq, (b"forged!!", 0, 8))
                send_from(g, a.addr(), a.broadcast(), packet, spoofed)
                time.sleep(0.2)
                start = time.monotonic()
                tx = client(a, "T.alpha", f"data J.Q after{number}", "run 300")
                listener.wait_for(f"after{number}".encode().hex().upper(), timeout=10)
                took = time.monotonic() - start
                check(took < 5, f"delivered again after {took:.1f} s")
                tx.finish()
                number += 1
        listener._pump()
        check(not [l for l in listener.lines if "DATALOSS" in l], "a data-loss advisory")


def request_flood():
    """Retransmission requests for held numbers, 100 a second for 5 s: from
    made-up sources, each request naming 200 others of 1,000 held numbers,
    and from a host heard from (beta, forged) naming the same 200, from the
    attacker's address and with the named source as IP source. What the
    publisher sends in answer stays under 10 bytes per byte of request
    (nothing at all for made-up sources), and a listener on beta keeps
    receiving."""
    with netbed.Bed() as bed:
        a, b, g, d = (bed.host(n) for n in ("alpha", "beta", "gamma", "delta"))
        hostile.wide_network(a, b, g, d)  # the made-up sources are of the network
        watch = capture(g, UDP, 8)
        start_daemon(a)
        start_daemon(b)
        listener = client(b, "L.beta", "listen R.Q")
        client(a, "H.alpha", "burst R.H 1000 1000 2000", "run 1500").finish()
        datagrams = captured(watch, 20)
        incarnation, last = series_of(datagrams, a.addr())
        beta = series_of(datagrams, b.addr())[0]
        first = last - 1000  # the burst's numbers, and a few after
        rows = [("madeup:0", 0, 1000, False), ("madeup:1", 0, 1000, True),
                (b.addr(), beta, 200, True)]
        for source, inc, held, spoofed in rows:
            wire = capture(d, UDP, 7)
            out = g.run([sys.executable, __file__, "flood", source, a.addr(), str(UDP), str(inc),
                         str(first), str(held), "1" if spoofed else "0"], timeout=30).stdout
            attack = int(out.split()[-1])
            answers = [x for x in captured(wire, 20) if lumo_header(x) and lumo_header(x)[0] == a.addr()
                       and lumo_header(x)[2] in (BC_DATA, RET_REJ)]
            answered = sum(len(x) for x in answers)
            row = f"{source} spoofed={spoofed}"
            check(answered < 10 * attack, f"{row}: {answered} bytes answered {attack}")
            if source.startswith("madeup"):
                check(answered < 2 * 1024, f"{row}: {answered} bytes answered")
        delivered(a, listener, "R.Q", 3)


def unfinished_messages():
    """Four made-up sources (IP source forged too) each send 20 MB of the
    fragments of a message announced at 90 MB, and never the rest, to a
    daemon whose clock runs 10 times fast. The daemon holds them while they
    advance, gives each up 30 to 40 s (of its time) after it stopped, tells
    its clients of the loss, and its memory comes back. Victim: a listener
    on that host of a real peer's messages."""
    speed = 10
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        hostile.wide_network(a, b, g)  # the made-up sources are of the network
        zpd = start_in_host(a, hostile.ZPD, hostile.RAW, hostile.LINK, faketime=speed)
        start_daemon(b)
        listener = client(a, "L.alpha", "listen U.Q", "listen _ZP.ERROR.SYSTEM.DATALOSS.>")
        delivered(b, listener, "U.Q", 2)
        before = hostile.rss_kb(zpd)
        g.run([sys.executable, __file__, "fragments", a.addr(), str(UDP), "4", str(20 << 20)],
              timeout=60)
        held = hostile.rss_kb(zpd) - before
        check(held > 40 << 10, f"zpd grew by {held} kB only: the fragments did not arrive")

        def losses():
            listener._pump()
            sources = [hostile.forged(2000 + k) for k in range(4)]
            return [l for l in listener.lines
                    if "DATALOSS.INBOUND.BCAST" in l and any(s in l for s in sources)]
        wait_until(lambda: len(losses()) == 4, 60 / speed + 10, "four messages given up")
        grown = hostile.rss_kb(zpd) - before
        check(grown < 8 << 10, f"zpd still holds {grown} kB")
        delivered(b, listener, "U.Q", 2)


CASES = {f.__name__: f for f in (forged_jump, request_flood, unfinished_messages)}

if __name__ == "__main__":
    if sys.argv[1] in ("send", "flood", "fragments"):
        {"send": send, "flood": flood, "fragments": fragments}[sys.argv[1]](*sys.argv[2:])
        sys.exit(0)
    hostile.ZPD, hostile.RAW = sys.argv[1], sys.argv[2]
    netbed.run_case(CASES, sys.argv[3], (Failure, AssertionError))

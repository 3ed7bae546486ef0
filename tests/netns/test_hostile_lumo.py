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
  test_hostile_lumo.py nulls SOURCE DESTINATION PORT INCARNATION SEQ COUNT
  test_hostile_lumo.py tally SOURCE PORT SECONDS

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import re
import signal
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


def flood(source, destination, port, incarnation, first, held, spoof, requests=REQUESTS,
          rate=100):
    """requests retransmission requests (REQUESTS), rate a second (100),
    each for PER_REQUEST of the held numbers from first on (in turn), to
    the publisher at destination; each from source, or from a made-up
    source of its own when source is "madeup:N" (the N-th range of them).
    Prints the bytes sent."""
    sent = 0
    start = time.monotonic()
    for i in range(int(requests)):
        numbers = [int(first) + (i * PER_REQUEST + k) % int(held) for k in range(PER_REQUEST)]
        made_up = source.startswith("madeup:")
        origin = hostile.forged(int(source[7:]) * REQUESTS + i + 1) if made_up else source
        packet = struct.pack("!I4sI4shHi", LUMO_MAGIC, socket.inet_aton(origin), int(incarnation),
                             socket.inet_aton(destination), RET_REQ, 0, 4 * len(numbers))
        packet += b"".join(struct.pack("!I", n) for n in numbers)
        send(origin, destination, port, packet.hex(), spoof)
        sent += len(packet)
        time.sleep(max(0.0, start + (i + 1) / float(rate) - time.monotonic()))
    print(f"flooded {sent}", flush=True)


def nulls(source, destination, port, incarnation, seq, count):
    """count null broadcasts naming source (its IP source too) with the
    number seq, 10 a second, to destination; their incarnations alternate
    between one above and one below incarnation."""
    s = raw_socket()
    for i in range(int(count)):
        wrong = int(incarnation) + (1000 if i % 2 == 0 else -1000)
        packet = lumo_packet(source, wrong, NULL_BC, int(seq))
        s.sendto(ip_udp(source, destination, port, packet), (destination, 0))
        time.sleep(0.1)
    print("sent", flush=True)


def tally(source, port, seconds):
    """Counts, for seconds, the bytes of broadcast data from source arriving
    on port: those of numbers not seen before (fresh) and the rest
    (resent). Prints "ready", then "tally fresh=F resent=R"."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE: root in the bed
    s.bind(("", int(port)))
    print("ready", flush=True)
    fresh = resent = 0
    highest = None
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = s.recv(2048)
        except socket.timeout:
            break
        if lumo_header(data) != (source, "0.0.0.0", BC_DATA):
            continue
        seq = struct.unpack("!I", data[20:24])[0]
        if highest is None or seq > highest:
            highest = seq
            fresh += len(data)
        else:
            resent += len(data)
    print(f"tally fresh={fresh} resent={resent}", flush=True)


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


def publisher_watched(bed, subject):
    """Daemons on alpha (the publisher) and beta; a listener on beta of
    subject and of data-loss advisories, which got three messages of alpha;
    alpha's incarnation and last broadcast number as gamma (the attacker)
    saw them. Returns (alpha, gamma, listener, incarnation, last)."""
    a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
    start_daemon(a)
    start_daemon(b)
    listener = client(b, "L.beta", f"listen {subject}", "listen _ZP.ERROR.SYSTEM.DATALOSS.>")
    watch = capture(g, UDP, 4)
    delivered(a, listener, subject, 3)
    return (a, g, listener) + series_of(captured(watch, 20), a.addr())


def forged_jump():
    """A forged null broadcast, and a forged data packet, naming a
    publisher and a number 2^31-16 beyond its last, broadcast to the
    network: the listener on another host still receives every later
    message of the publisher at once, and is told of no loss."""
    with netbed.Bed() as bed:
        a, g, listener, incarnation, last = publisher_watched(bed, "J.Q")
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


def confirmed_forged_jump():
    """A root host sets its IP source to the publisher's and broadcasts null
    broadcasts announcing the publisher's number + 2^31-16, 2.3 s apart while
    the publisher is idle (so that some pair falls between its own null
    broadcasts and the jump is taken), then one more 1 s after it resumes.
    Victim: a listener on another host of the 2,000 messages the publisher
    then sends at 200 a second. It gets every one, within seconds of the
    last, and no data-loss advisory (nothing was missed)."""
    count, rate = 2000, 200
    with netbed.Bed() as bed:
        a, g, listener, incarnation, last = publisher_watched(bed, "J.B")
        forged = lumo_packet(a.addr(), incarnation, NULL_BC, last + 0x80000000 - 16)
        for _ in range(7):
            send_from(g, a.addr(), a.broadcast(), forged, True)
            time.sleep(2.3)
        publisher = client(a, "T.alpha")
        publisher.send(f"burst J.B {count} 64 {rate}", "run 300", "echo done")
        time.sleep(1)
        send_from(g, a.addr(), a.broadcast(), forged, True)
        publisher.wait_for("done", timeout=60)
        publisher.finish()

        def received():
            listener._pump()
            return [l for l in listener.lines if l.startswith("seq J.B ")]
        # The publisher's client hands its messages over as it sends them or
        # at the end: either way they all arrive within seconds of its last.
        wait_until(lambda: len(received()) >= count, 10, f"{count} messages at the listener")
        numbers = sorted(int(l.split()[2]) for l in received())
        check(numbers == list(range(1, count + 1)), f"messages received: {len(numbers)} "
              f"from {numbers[0]} to {numbers[-1]}")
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


def counted(proc, subject):
    """(count, last, gaps, disorder, bad) of a receiver's stats line, once
    it has ended (None when it printed none)."""
    proc.wait(timeout=120)
    pattern = re.compile(rf"^stats {re.escape(subject)} count=(\d+) last=(\d+) gaps=(\d+) "
                         r"disorder=(\d+) bad=(\d+)$")
    for line in proc.lines():
        m = pattern.match(line)
        if m:
            return tuple(int(g) for g in m.groups())
    return None


def receiver(host, seconds, *subjects):
    """A client of host's daemon that listens to subjects and to data-loss
    advisories, prints "ready", reads for seconds, then prints its stats."""
    init = [f"init userid=u service={UDP} network=", "wait 1",
            f"init userid=u service={UDP} network= session={host.host_id()}.rx",
            "waitfor ZPD.CONNECTED"]
    listens = [f"listen {s}" for s in subjects] + ["listen _ZP.ERROR.SYSTEM.DATALOSS.>"]
    proc = host.spawn([hostile.RAW, "--no-start", "--max-time", str(seconds + 60), hostile.LINK] +
                      init + listens + ["echo ready", f"run {seconds * 1000}", "stats"], name="rx")
    proc.wait_for("^ready$", timeout=20)
    return proc


def publisher(host, *commands):
    return host.spawn([hostile.RAW, "--no-start", "--max-time", "150", hostile.LINK,
                       f"init userid=u service={UDP} network=", "wait 1",
                       f"init userid=u service={UDP} network= session={host.host_id()}.tx",
                       "waitfor ZPD.CONNECTED", *commands], name="tx")


def forged_incarnations():
    """A root host (IP source forged) sends 100 null broadcasts naming a
    publisher, 10 a second, with incarnations that alternate above and
    below its own, while the publisher sends 1,000 messages of 2 KB a
    second for 30 s broadcast and 7 a second to the listener's inbox (as
    many as point-to-point carries while every other window of 25 packets
    loses one and waits for the next ackme), and the listener's host loses
    2 % of what comes in. Victim: the listener gets all 30,000 and all 200
    messages, once and in order, and no data-loss advisory (nothing was
    missed)."""
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        watch = capture(g, UDP, 8)
        start_daemon(a)
        start_daemon(b)
        inbox = f"_INBOX.{b.host_id()}.mine"
        rx = receiver(b, 55, "F.Q", inbox)
        client(a, "W.alpha", "data W.X warm", "run 300").finish()
        incarnation, last = series_of(captured(watch, 20), a.addr())
        b.loss(2, port=UDP)
        txs = [publisher(a, "burst F.Q 30000 2000 1000", "run 2000"),
               publisher(a, f"burst {inbox} 200 2000 7", "run 2000")]
        time.sleep(3)
        g.run([sys.executable, __file__, "nulls", a.addr(), a.broadcast(), str(UDP),
               str(incarnation), str(last + 3000), "100"], timeout=60)
        for tx in txs:
            check(tx.wait(timeout=120) == 0, "a publisher failed")
        for subject, count in (("F.Q", 30000), (inbox, 200)):
            got = counted(rx, subject)
            check(got == (count, count, 0, 0, 0), f"{subject}: {got}")
        losses = [l for l in rx.lines() if "DATALOSS" in l]
        check(not losses, f"{len(losses)} data-loss advisories, first {losses[:1]}")
        check(b.rule_count() > 0, "the loss rule dropped nothing")


def requests_of_one_host():
    """A host heard from, at its own address (no privilege), asks 89 times
    a second for 200 of the 10,000 numbers the publisher holds, for 15 s,
    while the publisher sends 1,000 messages of 1 KB a second: what the
    publisher resends meanwhile (seen from a fourth host) stays under twice
    what it sends itself: for the requester at most its own bytes in each
    5 s period (up to four of them touch the 15 s measured), besides the
    listener's recovery; unbounded it was about 3.4 times. Victim: a
    listener on a third host, whose host loses 10 % of what comes in, gets
    every message and no advisory."""
    with netbed.Bed() as bed:
        a, b, g, d = (bed.host(n) for n in ("alpha", "beta", "gamma", "delta"))
        watch = capture(d, UDP, 8)
        start_daemon(a)
        start_daemon(b)
        start_daemon(g)
        client(b, "K.beta")  # beta's daemon joins the network, and is heard
        rx = receiver(g, 60, "Q.Q")
        client(a, "W.alpha", "data W.X warm", "run 300").finish()
        datagrams = captured(watch, 20)
        beta = series_of(datagrams, b.addr())[0]
        last = series_of(datagrams, a.addr())[1]
        g.loss(10, port=UDP)
        tx = publisher(a, "burst Q.Q 30000 1000 1000", "run 2000")
        time.sleep(10)  # 10,000 numbers held
        meter = d.spawn([sys.executable, __file__, "tally", a.addr(), str(UDP), "15"],
                        name="tally")
        meter.wait_for("^ready$", timeout=10)
        b.run([sys.executable, __file__, "flood", b.addr(), a.addr(), str(UDP), str(beta),
               str(last + 1), "10000", "0", "1335", "89"], timeout=60)
        m = meter.wait_for(r"^tally fresh=(\d+) resent=(\d+)$", timeout=30)
        fresh, resent = int(m.group(1)), int(m.group(2))
        check(fresh > 10 << 20, f"the publisher sent {fresh} bytes only")
        check(resent < fresh * 2, f"resent {resent} bytes beside {fresh} of its own")
        print(f"resent {resent} bytes beside {fresh} of its own", flush=True)
        check(tx.wait(timeout=120) == 0, "the publisher failed")
        got = counted(rx, "Q.Q")
        check(got == (30000, 30000, 0, 0, 0), f"Q.Q: {got}")
        losses = [l for l in rx.lines() if "DATALOSS" in l]
        check(not losses, f"{len(losses)} data-loss advisories, first {losses[:1]}")


def restart_taken():
    """The victim of the incarnation rule: a publisher's daemon killed and
    started again 1.5 s later (a new incarnation, heard while the old one
    has been silent under 2 s) and at once publishing 100 messages. A
    listener on another host gets all 100 within 10 s of the restart."""
    with netbed.Bed() as bed:
        a, b = bed.host("alpha"), bed.host("beta")
        zpd = start_daemon(a)
        start_daemon(b)
        rx = receiver(b, 20, "R.Q")
        client(a, "W.alpha", "data W.X warm", "run 300").finish()
        zpd.signal(signal.SIGKILL)
        zpd.wait(timeout=10)
        time.sleep(1.5)
        start_daemon(a)
        restarted = time.monotonic()
        check(publisher(a, "burst R.Q 100 100", "run 500").wait(timeout=60) == 0,
              "the publisher failed")
        wait_until(lambda: any(re.match(r"^seq R\.Q 100 ok=1$", l) for l in rx.lines()), 20,
                   "the 100th message after the restart")
        took = time.monotonic() - restarted
        check(took < 10, f"the restarted publisher was heard after {took:.1f} s")
        print(f"heard again {took:.1f} s after the restart", flush=True)
        check(counted(rx, "R.Q") == (100, 100, 0, 0, 0), "messages after the restart")


CASES = {f.__name__: f for f in (forged_jump, confirmed_forged_jump, request_flood,
                                 unfinished_messages, forged_incarnations, requests_of_one_host,
                                 restart_taken)}

if __name__ == "__main__":
    if sys.argv[1] in ("send", "flood", "fragments", "nulls", "tally"):
        {"send": send, "flood": flood, "fragments": fragments, "nulls": nulls,
         "tally": tally}[sys.argv[1]](*sys.argv[2:])
        sys.exit(0)
    hostile.ZPD, hostile.RAW = sys.argv[1], sys.argv[2]
    netbed.run_case(CASES, sys.argv[3], (Failure, AssertionError))

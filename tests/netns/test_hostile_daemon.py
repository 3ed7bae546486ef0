"""What one hostile client or host of the network can do to zpd, and the
users it must leave unharmed: each case is one row, a hostile action and
the victim that must not notice (network namespaces of netbed.py, raw
link-protocol clients, captures of what leaves a host).

  test_hostile_daemon.py ZPD ZPLINKRAW CASE
  test_hostile_daemon.py forge ADDRESS PORT COUNT     (run inside a host)
  test_hostile_daemon.py send ADDRESS PORT HEX...     (datagrams, likewise)
  test_hostile_daemon.py ackmes ADDRESS PORT FIRST HOSTS EACH   (likewise)

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import re
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import netbed  # noqa: E402
from query_wire import Querier, envelope  # noqa: E402
from zpd_harness import (IPDATA, Failure, RawProc, check, field, message,  # noqa: E402
                         start_in_host, wait_until)

LINK = "tcp:7660"   # the daemons' master port, inside the namespaces
UDP = 7661          # the network session's port
LOOP_UDP = 7662     # the port of a session on loopback
SESSIONS = 64       # the most network sessions clients may make
HOSTS = 1024        # the most remote hosts a session records
ADVISORIES = 5      # the most data-loss advisories a client sees in a second
LIMIT = 150         # seconds any client may run
CAPTURE = os.path.join(HERE, "udpcapture.py")

# ---- Lumo packets as a hostile host writes them (doc/format/lumo.md) ----------

LUMO_MAGIC = 0x88FA6923
BC_DATA, PT_DATA, ACKME = 1, 6, 7


def lumo_broadcast(source, payload, seq=1001, incarnation=1):
    """One broadcast data packet carrying a whole message, from source."""
    return (struct.pack("!I4sIIhHi", LUMO_MAGIC, socket.inet_aton(source), incarnation, 0,
                        BC_DATA, 0, seq) +
            struct.pack("!IhH", len(payload), len(payload), 0) + payload)


def lumo_ackme(source, destination, seq=1000, incarnation=1):
    return struct.pack("!I4sI4shHi", LUMO_MAGIC, socket.inet_aton(source), incarnation,
                       socket.inet_aton(destination), ACKME, 0, seq)


def lumo_header(datagram):
    """(source, destination, type) of a captured packet, or None."""
    if len(datagram) < 24 or struct.unpack("!I", datagram[:4])[0] != LUMO_MAGIC:
        return None
    return (socket.inet_ntoa(datagram[4:8]), socket.inet_ntoa(datagram[12:16]),
            struct.unpack("!h", datagram[16:18])[0])


def forged(i):
    """The i-th forged source: 198.18.64.0 and up, on the wide network of
    wide_network() where no host of a bed is."""
    return f"198.18.{64 + (i >> 8)}.{i & 255}"


def forge(address, port, count):
    """Sends count packets to the daemon at address, each from its own
    forged source, header and IP source alike (a raw socket: no address is
    held for them, see route_forged): the first half HOST.START advisories
    naming the forged source itself, the rest data. Paced so that the
    daemon's socket buffer takes them in."""
    count = int(count)
    s = raw_socket()
    for i in range(count):
        source = forged(i + 1)
        if i < count // 2:
            hostid = "".join(f"{int(b):02X}" for b in source.split("."))
            payload = envelope("A", f"_ZP.INFO.SYSTEM.HOST.START.{hostid}",
                               message(field("hostaddr", IPDATA, socket.inet_aton(source))))
        else:
            payload = envelope("D", "F.Z", message(field("n", IPDATA, socket.inet_aton(source))))
        s.sendto(ip_udp(source, address, int(port), lumo_broadcast(source, payload)), (address, 0))
        if i % 40 == 39:
            time.sleep(0.01)
    print(f"forged {count}", flush=True)


def wide_network(*hosts):
    """Gives the hosts' first network a 16-bit mask: room for the 1,024
    remote hosts a session records, and more."""
    for h in hosts:
        h.run(["sh", "-c", f"ip addr del {h.addr()}/24 dev {h.iface()} && "
               f"ip addr add {h.addr()}/16 broadcast 198.18.255.255 dev {h.iface()}"])


def route_forged(host, victim):
    """Gives the victim a route to the forged sources through host, so that
    its answers to them need no address resolution for each (the kernel's
    neighbour table, shared by every namespace of the machine, holds
    1,024): host takes them and drops them, as nobody holds the addresses."""
    victim.run(["ip", "route", "add", "198.18.64.0/18", "via", host.addr()])


def ip_udp(source, destination, port, payload):
    """One IPv4 datagram of UDP from source (any address) to destination,
    as a raw socket sends it: the kernel fills the checksum and the id."""
    udp = struct.pack("!HHHH", int(port), int(port), 8 + len(payload), 0) + payload
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                       socket.inet_aton(source), socket.inet_aton(destination)) + udp


def raw_socket():
    """A socket that sends whole IPv4 datagrams as written (IP source
    included), broadcasts too: root on a host of the network."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return s


def ackmes(address, port, first, hosts, each):
    """Sends each ackmes from every one of hosts made-up addresses of the
    network (198.18.0.first and up, IP source forged as well: nobody
    answers address resolution for them) to the daemon at address."""
    s = raw_socket()
    for k in range(int(each)):
        for i in range(int(hosts)):
            source = f"198.18.0.{int(first) + i}"
            s.sendto(ip_udp(source, address, int(port), lumo_ackme(source, address, 1000 + k)),
                     (address, 0))
    print(f"sent {int(each) * int(hosts)}", flush=True)


# ---- the bed -------------------------------------------------------------------

def start_daemon(host):
    return start_in_host(host, ZPD, RAW, LINK)


def raw(host, *options):
    return RawProc(host.argv([RAW, "--no-start", "--stdin", "--max-time", str(LIMIT)] +
                             list(options) + [LINK]))


def client(host, name, *commands, service=UDP, network=""):
    """A raw client of host's daemon, attached and named, that printed
    "ready" after its commands."""
    proc = raw(host, "--hex")
    proc.send(f"init userid=u service={service} network={network}", "wait 1",
              f"init userid=u service={service} network={network} session={name}",
              "waitfor ZPD.CONNECTED", *commands, "echo ready")
    proc.wait_for("ready", timeout=20)
    return proc


def answers(proc):
    """The "R" answers a client without --hex printed: "accepted", or the
    refusal's error code."""
    out = []
    for line in proc.lines:
        if "ZPD.INITRESP" in line:
            out.append("accepted")
        elif "ZPD.INITREFUSED" in line:
            out.append(int(re.search(r"error=(-?\d+)", line).group(1)))
    return out


def udp_sockets(daemon):
    """The UDP sockets open in the daemon's namespace (its sessions)."""
    with open(f"/proc/{daemon.popen.pid}/net/udp") as f:
        return len(f.readlines()) - 1


def rss_kb(daemon):
    with open(f"/proc/{daemon.popen.pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def delivered(sender_host, receiver, subject, count):
    """count messages published on sender_host reach receiver."""
    tx = client(sender_host, "T.tx", *[f"data {subject} m{i}" for i in range(count)], "run 300")
    for i in range(count):
        receiver.wait_for(f"m{i}".encode().hex().upper(), timeout=20)
    tx.finish()


def capture(host, port, seconds):
    """udpcapture in host on port, ready to receive."""
    proc = host.spawn([sys.executable, CAPTURE, str(port), "100000", str(seconds)],
                      name=f"capture{port}")
    proc.wait_for("^ready$", timeout=10)
    return proc


def captured(proc, timeout):
    """The datagrams a capture saw, once it has ended."""
    proc.wait(timeout=timeout)
    return [bytes.fromhex(l.split()[2]) for l in proc.lines() if l.startswith("datagram ")]


# ---- rows: a hostile action, and the victim it must leave unharmed ---------------

def many_sessions():
    """One connection asks for 300 network sessions in turn, then 70
    connections hold one each: the daemon keeps at most 64 sessions (and
    their sockets), idle ones making room; past the bound a first "I" is
    refused with error 1. Victim: a client already attached, and a new
    client of its session, exchange messages as before."""
    with netbed.Bed() as bed:
        a = bed.host("alpha")
        zpd = start_daemon(a)
        victim = client(a, "V.alpha", "listen V.Q")
        hostile = raw(a)
        for i in range(300):
            hostile.send(f"init userid=h service={20000 + i} network=", f"wait {i + 1} 5000")
        hostile.send("echo asked")
        hostile.wait_for("asked", timeout=120)
        check(answers(hostile) == ["accepted"] * 300, f"answers: {answers(hostile)[-5:]}")
        check(udp_sockets(zpd) <= SESSIONS, f"{udp_sockets(zpd)} UDP sockets")
        hostile.finish()

        holders = [raw(a) for _ in range(70)]
        for i, h in enumerate(holders):
            h.send(f"init userid=h service={21000 + i} network=", "wait 1 10000", "echo answered")

        def answered(h):
            # A refused client's link is closed: it may end before its echo.
            ended = h.proc.poll() is not None
            h._pump()
            return ended or "answered" in h.lines
        for h in holders:
            wait_until(lambda: answered(h), 60, "a holder's answer")
        got = [x for h in holders for x in answers(h)]
        check(got.count("accepted") == SESSIONS - 1 and got.count(1) == 70 - (SESSIONS - 1),
              f"answers past the bound: {got}")
        check(udp_sockets(zpd) == SESSIONS, f"{udp_sockets(zpd)} UDP sockets")
        check("network sessions in use, refusing another" in open(zpd.err_path).read(),
              "no diagnostic for the refusal")

        delivered(a, victim, "V.Q", 3)
        for h in holders:
            h.kill()
        check(zpd.running(), "zpd ended")


def hosts_of(host):
    """A function that asks host's daemon, through a client of its own, for
    the hosts it knows."""
    reply = f"_INBOX.{host.host_id()}.answers"
    q = Querier(client(host, "A." + host.name, f"listen {reply}"), reply)

    def hosts():
        q.ask(f"_INBOX.{host.host_id()}.DAEMON", ("op", "get"), ("what", "hosts"))
        return [v for _, v in q.answer(timeout=10)]
    return hosts


def forged_sources(off_network=False):
    """A host sends 20,000 datagrams from as many forged sources of the
    network, header and IP source alike (half of them HOST.START naming the
    forged source itself): the daemon records at most
    1,024 hosts and grows by little; its "hosts" answer still comes, whole;
    the point-to-point answers that nobody acknowledges become data-loss
    advisories at a handful a second. Victims: a client listening to
    nothing, a listener of a real peer's messages. off_network: 3,072
    sources of another network, as honest senders through a gateway may be
    (three times the bound shows it)."""
    count = 3 * HOSTS if off_network else 20000
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        if not off_network:
            wide_network(a, b, g)
        route_forged(g, a)
        zpd = start_daemon(a)
        start_daemon(b)
        client(b, "P.beta")  # beta's session exists while a client has it
        quiet = client(a, "Q.alpha")
        listener = client(a, "L.alpha", "listen F.Q")
        hosts = hosts_of(a)
        wait_until(lambda: b.addr() in hosts(), 30, "alpha to know beta")
        before = rss_kb(zpd)
        g.run([sys.executable, __file__, "forge", a.addr(), str(UDP), str(count)], timeout=60)
        time.sleep(1)
        known = hosts()
        check(len(known) == HOSTS and b.addr() in known, f"hosts answer of {len(known)}")
        grown = rss_kb(zpd) - before
        check(grown < 4096, f"zpd grew by {grown} kB")
        errors = open(zpd.err_path).read()
        check(errors.count(f"{HOSTS} hosts known on the network, ignoring host") == 1, errors[-500:])
        check("dropping a packet from" not in errors, "a forged packet's sources did not agree")
        delivered(b, listener, "F.Q", 5)

        # Nobody acknowledges the answers to the forged hosts: after 11
        # ackmes 2 s apart each is given up. Five seconds of advisories
        # show their pace.
        def advisory_times():
            quiet._pump()
            return [t for line, t in zip(quiet.lines, quiet.times)
                    if line.startswith("recv ") and "DATALOSS" in line]
        deadline = time.monotonic() + 45
        while len(advisory_times()) < 5 * ADVISORIES and time.monotonic() < deadline:
            time.sleep(0.05)
        times = advisory_times()
        check(len(times) >= 5 * ADVISORIES, f"{len(times)} data-loss advisories")
        busiest = max(sum(1 for u in times if t <= u < t + 1) for t in times)
        check(busiest <= 2 * ADVISORIES, f"{busiest} data-loss advisories within a second")
        check(zpd.running(), "zpd ended")


def forged_sources_age_out(off_network=False):
    """Forged sources fill the host records of a daemon whose clock runs 30
    times fast; a host that starts after them is kept out only until they
    have been silent 300 s (10 s here), and from then on its messages reach
    the flooded host. Victim: a listener on the flooded host of the
    newcomer's messages. off_network: as in forged_sources."""
    speed = 30
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        if not off_network:
            wide_network(a, b, g)
        route_forged(g, a)
        start_in_host(a, ZPD, RAW, LINK, faketime=speed)
        listener = client(a, "L.alpha", "listen F.N")
        g.run([sys.executable, __file__, "forge", a.addr(), str(UDP), str(2 * HOSTS)], timeout=60)
        flooded = time.monotonic()
        start_daemon(b)
        client(b, "E.beta", "data F.N early", "run 300").finish()
        time.sleep(1)
        listener._pump()
        check(b"early".hex().upper() not in "\n".join(listener.lines),
              "a newcomer was heard while the records were full")
        check(time.monotonic() < flooded + 300 / speed - 2, "too slow to see the full table")
        time.sleep(max(0.0, flooded + 300 / speed + 3 - time.monotonic()))
        delivered(b, listener, "F.N", 5)


def loopback_inbox():
    """A client of a session on loopback sends to another host's inbox, and
    another host sends the session a packet to answer: nothing leaves the
    host. The same send on the host's network session does reach the other
    host (the capture sees it)."""
    with netbed.Bed() as bed:
        a, b = bed.host("alpha"), bed.host("beta")
        start_daemon(a)
        watch = [capture(b, port, 6) for port in (UDP, LOOP_UDP)]
        inbox = f"_INBOX.{b.host_id()}"
        loop = client(a, "L.alpha", f"data {inbox}.x one", f"data {inbox}.y two", "run 3000",
                      service=LOOP_UDP, network="lo")
        check(loop.wait_for("ZPD.INITRESP") and "7F000001" in
              [l for l in loop.lines if l.startswith("hex ")][0].upper(), "not on loopback")
        # The engine answers a packet's source: an ackme from beta that
        # reaches the loopback session's socket gets no ack across the wire.
        b.run([sys.executable, __file__, "send", a.addr(), str(LOOP_UDP),
               lumo_ackme(b.addr(), "127.0.0.1").hex()])
        client(a, "N.alpha", f"data {inbox}.x one", "run 3000")
        on_network, on_loopback = (captured(w, 20) for w in watch)
        check(on_loopback == [], f"{len(on_loopback)} datagrams left the loopback session")
        check(any(lumo_header(d) and lumo_header(d)[2] in (PT_DATA, ACKME) for d in on_network),
              "the network session sent nothing point-to-point")


def forged_header():
    """A host without a daemon sends plain UDP naming other hosts of the
    network in the Lumo header (a real peer, made-up ones): the daemon drops
    every such datagram with one line in all, records none of the named
    hosts and delivers none of it. On a session on loopback a packet of this
    host naming another loopback address is taken (the kernel may choose
    127.0.0.1 where the header says 127.0.1.1), one naming another host is
    not. Victims: a listener of the real peer's messages, a listener on
    loopback."""
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        zpd = start_daemon(a)
        start_daemon(b)
        client(b, "P.beta")
        listener = client(a, "L.alpha", "listen F.Q")
        local = client(a, "O.alpha", "listen L.Q", service=LOOP_UDP, network="lo")
        hosts = hosts_of(a)
        wait_until(lambda: b.addr() in hosts(), 30, "alpha to know beta")

        def data(source, subject, text, seq=1001):
            return lumo_broadcast(source, envelope("D", subject, message(
                field("t", IPDATA, text.encode()))), seq=seq).hex()
        a.run([sys.executable, __file__, "send", "127.0.0.1", str(LOOP_UDP),
               data("127.0.1.1", "L.Q", "local"), data(b.addr(), "L.Q", "remote")])
        made_up = [f"198.18.0.{100 + i}" for i in range(50)]
        g.run([sys.executable, __file__, "send", a.addr(), str(UDP)] +
              [data(h, "F.Q", "forged") for h in made_up + [b.addr()]] +
              [data(b.addr(), "F.Q", "forged", seq=2 ** 31 - 16)])
        local.wait_for(b"local".hex().upper(), timeout=20)
        delivered(b, listener, "F.Q", 5)
        check(b"forged".hex().upper() not in "\n".join(listener.lines), "a forged message delivered")
        check(b"remote".hex().upper() not in "\n".join(local.lines),
              "a packet naming another host delivered on loopback")
        check(hosts() == [b.addr()], f"hosts: {hosts()}")
        errors = open(zpd.err_path).read()
        check(errors.count("dropping a packet from") == 1 and
              f"dropping a packet from 127.0.0.1 that names {b.addr()} as its source: " in errors,
              errors[-500:])



def ackme_flood():
    """12,000 ackmes from 150 made-up addresses of the network (IP source
    forged too, so that they pass the door): the daemon's answers wait for
    address resolution that never comes and fill its socket's send buffer
    (the kernel holds some 10 answers for each ackme from such an address).
    Its loop must not wait for them. Victims: a listener on the flooded host
    of a publisher on another host sending 5,000 messages a second: every
    message arrives, 99 % of them within 200 ms. What the socket did not
    take is reported at most once a minute for each kind of failure."""
    count, rate = 30000, 5000
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        zpd = start_daemon(a)
        start_daemon(b)
        listener = raw(a, "--quiet")
        listener.send("init userid=u service=7661 network=", "wait 1",
                      "init userid=u service=7661 network= session=L.alpha",
                      "run 500", "listen X.Q", "echo ready")
        listener.wait_for("ready", timeout=20)
        publisher = client(b, "P.beta")
        time.sleep(2)  # the daemons hear each other
        publisher.send(f"burst X.Q {count} 64 {rate}", "run 100000")
        time.sleep(1)
        g.run([sys.executable, __file__, "ackmes", a.addr(), str(UDP), "100", "150", "80"])
        listener.send(f"wait {count} 60000", "run 3000", "latency", "stats", "echo done")
        listener.wait_for("done", timeout=90)
        stats = listener.wait_for("stats X.Q")
        latency = listener.wait_for("latency X.Q")
        check(f"count={count} " in stats, stats)
        p99 = float(re.search(r"p99=([0-9.]+)", latency).group(1))
        check(p99 < 200, latency)
        # What the socket did not take: one line a minute for each kind.
        errors = open(zpd.err_path).read()
        for kind, most in (("bytes wait for the socket already", 1), ("UdpSend: Kernel resources", 1),
                           ("sendto: ", 2)):
            check(errors.count(kind) <= most, errors[-500:])



def broadcast_destinations():
    """Point-to-point sends to the broadcast addresses, to 0 and to this host
    never go on the wire: a host without a daemon captures only broadcast
    packets."""
    with netbed.Bed() as bed:
        a, g = bed.host("alpha"), bed.host("gamma")
        start_daemon(a)
        watch = capture(g, UDP, 5)
        ids = [f"{int(x):02X}" for x in a.broadcast().split(".")]
        sends = [f"data _INBOX.{hostid}.x p2p" for hostid in
                 ("".join(ids), "FFFFFFFF", "00000000", "0", a.host_id())]
        client(a, "S.alpha", *sends, "data M.X marker", "run 3000")
        got = [lumo_header(d) for d in captured(watch, 20)]
        check(all(h is not None for h in got), "a datagram that is not Lumo")
        check(not [h for h in got if h[2] not in (BC_DATA, 4, 5, 3)],
              f"point-to-point packets on the wire: {got}")
        check(any(b"marker" in d for d in captured(watch, 1)), "the marker broadcast not seen")


def unreadable_inbox():
    """An inbox subject whose host id cannot be read, published on host 1,
    reaches no other host: not a listener of every inbox on host 2, not the
    wire as a host without a daemon sees it."""
    with netbed.Bed() as bed:
        a, b, g = bed.host("alpha"), bed.host("beta"), bed.host("gamma")
        start_daemon(a)
        start_daemon(b)
        rx = client(b, "R.beta", "listen _INBOX.>", "listen M.>")
        watch = capture(g, UDP, 5)
        client(a, "S.alpha", "data _INBOX.zz.x lost", "data _INBOX..x lost", "data M.X marker",
               "run 2000")
        rx.wait_for(b"marker".hex().upper(), timeout=20)
        check(b"lost".hex().upper() not in "\n".join(rx.lines), "beta received the inbox message")
        check(not [d for d in captured(watch, 20) if b"_INBOX" in d], "an inbox subject on the wire")


def forged_sources_off_network():
    forged_sources(off_network=True)


def forged_sources_off_network_age_out():
    forged_sources_age_out(off_network=True)


CASES = {f.__name__: f for f in (many_sessions, forged_sources, forged_sources_age_out,
                                 forged_sources_off_network, forged_sources_off_network_age_out,
                                 loopback_inbox, forged_header, ackme_flood,
                                 broadcast_destinations, unreadable_inbox)}

if __name__ == "__main__":
    if sys.argv[1] == "forge":
        forge(*sys.argv[2:5])
        sys.exit(0)
    if sys.argv[1] == "ackmes":
        ackmes(*sys.argv[2:7])
        sys.exit(0)
    if sys.argv[1] == "send":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for datagram in sys.argv[4:]:
                s.sendto(bytes.fromhex(datagram), (sys.argv[2], int(sys.argv[3])))
        sys.exit(0)
    ZPD, RAW = sys.argv[1], sys.argv[2]
    netbed.run_case(CASES, sys.argv[3], (Failure, AssertionError))

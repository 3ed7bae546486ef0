#!/usr/bin/env python3
"""What a host of a routed network can forge in its routers' name, and the
routed traffic that must not feel it.

  test_router_forgery.py <zprd> <zplinkraw> [unittest args]
  test_router_forgery.py send BIND ADDRESS PORT FILE   (run inside a host)
  test_router_forgery.py rawsend SOURCE ADDRESS PORT HEX   (the same)
  test_router_forgery.py sniff SOURCE PORT             (the same)

Two networks, east and west, joined by an IP router host "ipr"; zprd runs
on "reast" and "rwest", neighbours exchanging DATA.>, each with a local
listener (DATA.we.> on reast, DATA.ew.> on rwest). "atk", a west host with
no daemon, sends plain UDP to rwest's service port: Lumo broadcasts whose
header names reast. After each forgery both routers' publishers send 300
numbered messages, and every one must reach the other network:

- a "D" whose route fields name reast as origin, with reast's route
  instance and a sequence 2^30 past the last seen;
- a bye ("WB") in reast's name;
- a route subscription ("WS") of reast's subject DATA.we.> to atk's address;
- 20,000 route subscriptions to distinct subjects, each packet with a new
  Lumo incarnation: rwest's memory stays put.

Each row is made twice: with the header forged only (atk sends from its own
address), and with atk bound to reast's address in its namespace, as root
on a west host can. Then, under a clock 40 times faster: after reast
restarts (a real bye), and after rwest declares reast dead (300 s without
an alive) and hears it again, both directions carry every message within
one alive period (90 s). Under that clock too, atk as root sends rwest
single control messages point-to-point in reast's name, in reast's Lumo
series (its IP source forged on a raw socket): a subscription of DATA.we.>
to atk's address, a withdrawal, an alive saying reast lost rwest, a bye.
Every message west to east is counted before and after each: the address
is refused and costs nothing, atk receives nothing routed, and by reast's
next alive the rest are undone. Last, what stops root on a west host where
rwest reaches reast through an interface of its own: the kernel's strict
reverse-path filter.

Exit status 77 (skipped) without root or network namespaces.
"""

import os
import re
import signal
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netbed  # noqa: E402
from zpd_harness import (INT, IPDATA, STRING, SUBJECT, field, message,  # noqa: E402
                         reserve_port, string, subj, top_fields, wait_link)

ZPRD = RAW = None  # set by main()
LIMIT = 60          # seconds any one wait may take
COUNT = 300         # messages each way after a forgery
FLOOD = 20000       # forged route subscriptions
ALIVE_S = 90        # the routers' alive period
DEAD_S = 300        # silence after which a neighbour is dead
SPEED = 40          # the clock of the re-agreement cases

LUMO_MAGIC = 0x88FA6923
BC_DATA, PT_DATA, ACKME = 1, 6, 7


def lumo_data(source, payload, seq, incarnation, destination=None):
    """One Lumo data packet carrying a whole message: a broadcast, or
    point-to-point to destination."""
    to, kind = (socket.inet_aton(destination), PT_DATA) if destination else (bytes(4), BC_DATA)
    return (struct.pack("!I4sI4shHi", LUMO_MAGIC, socket.inet_aton(source), incarnation, to,
                        kind, 0, seq) +
            struct.pack("!IhH", len(payload), len(payload), 0) + payload)


def send(bind, address, port, path):
    """Sends the datagrams of a file (one hex line each) from bind ("-" for
    any address), paced so that the receiver's socket takes them in."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if bind != "-":
        s.bind((bind, 0))
    with open(path) as f:
        for i, line in enumerate(f):
            s.sendto(bytes.fromhex(line.strip()), (address, int(port)))
            if i % 40 == 39:
                time.sleep(0.005)
    print("sent", flush=True)


def rawsend(source, address, port, hexdata):
    """One UDP datagram to address:port with source as its IP source (a raw
    socket; the kernel fills the checksums)."""
    data = bytes.fromhex(hexdata)
    udp = struct.pack("!HHHH", int(port), int(port), 8 + len(data), 0) + data
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source), socket.inet_aton(address))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.sendto(ip + udp, (address, 0))
    print("sent", flush=True)


def sniff(source, port):
    """Prints "pt INCARNATION NUMBER" for each point-to-point data packet or
    ackme that comes in from source to port: where source's series to this
    host stands."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    print("ready", flush=True)
    while True:
        packet = s.recv(65536)
        ihl = (packet[0] & 15) * 4
        if len(packet) < ihl + 32 or packet[9] != socket.IPPROTO_UDP:
            continue
        if socket.inet_ntoa(packet[12:16]) != source:
            continue
        if struct.unpack("!H", packet[ihl + 2:ihl + 4])[0] != int(port):
            continue
        lumo = packet[ihl + 8:]
        magic, _, incarnation, _, kind, _, number = struct.unpack("!I4sI4shHI", lumo[:24])
        if magic == LUMO_MAGIC and kind in (PT_DATA, ACKME):
            print(f"pt {incarnation} {number}", flush=True)


def control(kind, instance, *extra):
    """A router control message in the name of the router of that route
    instance."""
    return message(field("mtype", STRING, string(kind)),
                   field("ri", INT, struct.pack(">i", instance)), *extra)


def subscription(instance, subject, address):
    return control("WS", instance, field("sub", SUBJECT, subj(subject)),
                   field("ipaddr", IPDATA, socket.inet_aton(address)))


def route_instance_of(raw):
    got = {name: data for name, _, data in top_fields(raw)}
    return struct.unpack(">i", got["ri"])[0], struct.unpack(">I", got["rq"])[0]


class Site:
    """A router host: its zprd, its listener, its link."""

    def __init__(self, host, service, listens):
        self.host, self.service, self.listens = host, service, listens
        self.port = reserve_port()
        self.link = f"tcp:{host.addr()}:{self.port}"
        self.zprd = self.listener = None

    def start(self, neighbour, faketime=None):
        self.zprd = self.host.spawn(
            [ZPRD, "-listen", f"tcp:{self.port}", "-debug", "4096",
             "-neighbor", f"{neighbour.host.addr()}:{self.service}", "DATA.>"],
            name="zprd", faketime=faketime)

    def raw(self, *commands, hexdump=False, name="client", tries=1):
        argv = [RAW, "--no-start", "--max-time", str(LIMIT * 4), "--tries", str(tries)]
        # A named session: routing follows the listens of named clients only.
        init = [f"init userid=t service={self.service} network=", "wait 1",
                f"init userid=t service={self.service} network= "
                f"session={self.host.host_id()}.{name}", "waitfor ZPD.CONNECTED"]
        return self.host.spawn(argv + (["--hex"] if hexdump else []) + [self.link] + init +
                               list(commands), name=name)

    def wait_ready(self, tries=1):
        wait_link(self.host, RAW, self.link, LIMIT, ("--tries", str(tries)))

    def listen(self, tries=1):
        self.listener = self.raw(f"listen {self.listens}", "echo ready", f"run {LIMIT * 4000}",
                                 hexdump=True, name="listener", tries=tries)
        self.listener.wait_for("^ready$", LIMIT)

    def received(self, subject):
        """The numbers of the burst messages on subject received so far."""
        pattern = re.compile(rf"^seq {re.escape(subject)} (\d+) ok=1$")
        return {int(m.group(1)) for m in map(pattern.match, self.listener.lines()) if m}


class Routers:
    """The bed: two routed networks and atk; both zprd started."""

    def __init__(self, bed, faketime=None):
        self.bed, self.faketime = bed, faketime
        east, self.west = bed.network("east"), bed.network("west")
        ipr = bed.host("ipr", [east, self.west], forward=True)
        service = str(reserve_port())
        self.east = Site(bed.host("reast", [east]), service, "DATA.we.>")
        self.westr = Site(bed.host("rwest", [self.west]), service, "DATA.ew.>")
        self.atk = bed.host("atk", [self.west])
        for site in (self.east, self.westr):
            bed.route(site.host, ipr)
        bed.route(self.atk, ipr)
        self.start(self.east, self.westr)
        self.start(self.westr, self.east)
        for site in (self.east, self.westr):
            site.listen(self.tries())
        self.rounds = 0

    def tries(self):
        return 20 if self.faketime else 1

    def start(self, site, neighbour):
        site.start(neighbour, self.faketime)
        site.wait_ready(self.tries())

    def publish(self, site, subject, count):
        site.host.run([RAW, "--no-start", "--max-time", str(LIMIT), "--tries", str(self.tries()),
                       site.link, f"init userid=p service={site.service} network=", "wait 1",
                       f"burst {subject} {count} 16 3000", "run 300"], timeout=LIMIT + 10)

    def both_ways(self, tag, count=COUNT, limit=20):
        """Each router's publisher sends count messages of its own: the
        numbers that reached the other network, east to west and west to
        east."""
        ew, we = f"DATA.ew.{tag}", f"DATA.we.{tag}"
        self.publish(self.east, ew, count)
        self.publish(self.westr, we, count)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            got = (len(self.westr.received(ew)), len(self.east.received(we)))
            if got == (count, count):
                break
            time.sleep(0.1)
        time.sleep(0.3)  # nothing more comes
        return len(self.westr.received(ew)), len(self.east.received(we))

    def recovered(self, tag, limit):
        """Sends 20 messages each way, once a second, until all arrive."""
        deadline = time.monotonic() + limit
        for i in range(limit):
            if self.both_ways(f"{tag}r{i}", 20, 1) == (20, 20) or time.monotonic() > deadline:
                return
        raise AssertionError(f"no whole traffic within {limit} s")

    def east_route_instance(self):
        """reast's route instance and sequence, as any west host sees them
        in the routed messages rwest broadcasts."""
        probe = self.westr.raw("listen DATA.ew.probe", "echo ready", "run 10000", hexdump=True,
                               name="probe", tries=self.tries())
        probe.wait_for("^ready$", LIMIT)
        self.east.host.run([RAW, "--no-start", "--max-time", "10", "--tries", str(self.tries()),
                            self.east.link, f"init service={self.east.service} network=",
                            "wait 1", "data DATA.ew.probe x", "run 100"], timeout=20)
        probe.wait_for(r"DATA\.ew\.probe", LIMIT)
        time.sleep(0.2)
        routed = [bytes.fromhex(line[4:]) for line in probe.lines() if line.startswith("hex ")]
        probe.stop()
        return route_instance_of(routed[-1])

    def west_to_east(self, tag, count=COUNT, limit=20):
        """rwest's publisher sends count messages of its own: how many
        reached reast's listener."""
        subject = f"DATA.we.{tag}"
        self.publish(self.westr, subject, count)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and len(self.east.received(subject)) < count:
            time.sleep(0.1)
        time.sleep(0.3)  # nothing more comes
        return len(self.east.received(subject))

    def flowing(self, limit=LIMIT):
        """Sends single messages each way until both arrive (routing has
        learned the listens)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.rounds += 1
            if self.both_ways(f"warm{self.rounds}", 1, 2) == (1, 1):
                return
        raise AssertionError("no routed traffic in both directions")


class Forgery(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.r = Routers(cls.bed)
        cls.r.flowing()
        cls.instance, cls.sequence = cls.r.east_route_instance()
        cls.lumo_seq = 1000

    def forge(self, payloads, bound, new_incarnations=False):
        """atk sends each payload to rwest in a Lumo broadcast naming reast."""
        r = self.r
        reast = r.east.host.addr()
        path = os.path.join(self.bed.logdir, f"forged.{self.lumo_seq}")
        with open(path, "w") as f:
            for i, payload in enumerate(payloads):
                self.lumo_seq += 1
                incarnation = self.lumo_seq if new_incarnations else 7
                f.write(lumo_data(reast, payload, self.lumo_seq, incarnation).hex() + "\n")
        if bound:
            r.atk.run(["ip", "addr", "replace", f"{reast}/32", "dev", r.atk.iface()])
            # The engine takes another incarnation of reast only once reast
            # has been silent for over 2 s: it is stopped meanwhile, so that
            # the forgeries reach zprd's own checks.
            r.east.zprd.signal(signal.SIGSTOP)
            time.sleep(4.5)
        try:
            r.atk.run([sys.executable, __file__, "send", reast if bound else "-",
                       r.westr.host.addr(), r.westr.service, path], timeout=LIMIT)
        finally:
            if bound:
                r.atk.run(["ip", "addr", "del", f"{reast}/32", "dev", r.atk.iface()])
        time.sleep(0.5)
        if bound:
            r.east.zprd.signal(signal.SIGCONT)

    def forged_route_fields(self):
        return [message(field("mtype", STRING, string("D")),
                        field("sub", SUBJECT, subj("DATA.ew.forged")),
                        field("data", STRING, string("forged")),
                        field("ro", IPDATA, socket.inet_aton(self.r.east.host.addr())),
                        field("ri", INT, struct.pack(">i", self.instance)),
                        field("rq", INT, struct.pack(">I", (self.sequence + (1 << 30)) & 0xFFFFFFFF)))]

    def forged_bye(self):
        return [control("WB", self.instance)]

    def subscription(self, subject):
        return subscription(self.instance, subject, self.r.atk.addr())

    def forged_subscription(self):
        return [self.subscription("DATA.we.>")]

    def rss_kb(self):
        with open(f"/proc/{self.r.westr.zprd.popen.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def test_forgeries_in_a_neighbours_name(self):
        rows = [("route fields moving reast's series", self.forged_route_fields, False),
                ("a bye", self.forged_bye, False),
                ("a subscription to atk's address", self.forged_subscription, False),
                (f"{FLOOD} subscriptions", lambda: [self.subscription(f"DATA.flood.s{i}")
                                                   for i in range(FLOOD)], True)]
        for bound in (False, True):
            for what, payloads, flood in rows:
                how = "bound to reast's address" if bound else "header forged"
                with self.subTest(f"{what}, {how}"):
                    before = self.rss_kb()
                    self.forge(payloads(), bound, new_incarnations=flood and not bound)
                    tag = f"{'b' if bound else 'h'}{rows.index((what, payloads, flood))}"
                    if bound:
                        # A packet that names reast with another incarnation
                        # than its own resets the engine's record of it:
                        # reast's point-to-point series may stall for a
                        # while, and comes back.
                        self.r.recovered(tag, ALIVE_S)
                    self.assertEqual((COUNT, COUNT), self.r.both_ways(tag))
                    if flood:
                        grown = self.rss_kb() - before
                        self.assertLess(grown, 2048, f"rwest grew by {grown} kB")
        with open(self.r.westr.zprd.err_path) as f:
            errors = f.read()
        self.assertIn(f"names {self.r.east.host.addr()} as its source", errors)
        reast = self.r.east.host.addr()
        self.assertIn(f"route packet naming router {reast} refused: it was not sent "
                      "point-to-point", errors)
        self.assertIn(f"dropped a message with route fields naming origin {reast} from host "
                      f"{reast}, which does not carry it", errors)
        self.assertNotIn("Received bye from router", self.r.westr.zprd.output())


class Reagreement(unittest.TestCase):
    """Under a clock 40 times faster: an alive period is 2.25 s."""
    bed = None

    @classmethod
    def setUpClass(cls):
        cls.r = Routers(cls.bed, faketime=SPEED)
        cls.r.flowing()

    def assert_flowing_within_an_alive_period(self, tag):
        time.sleep(ALIVE_S / SPEED)
        self.assertEqual((COUNT, COUNT), self.r.both_ways(tag))

    def test_after_a_real_bye(self):
        r = self.r
        r.east.zprd.signal(signal.SIGTERM)
        self.assertEqual(0, r.east.zprd.wait(LIMIT))
        r.westr.zprd.wait_for(r"^Received bye from router at ", LIMIT)
        r.start(r.east, r.westr)
        r.east.listen(r.tries())
        self.assert_flowing_within_an_alive_period("bye")

    def test_after_a_neighbour_declared_dead(self):
        r = self.r
        port = int(r.westr.service)
        dead = "Received message (type A) from dead router at"
        before = r.westr.zprd.output().count(dead)
        r.westr.host.loss(100, port=port, src=r.east.host.addr())  # rwest hears nothing of reast
        try:
            time.sleep((DEAD_S + ALIVE_S) / SPEED)  # dead, and told so at the next alive
        finally:
            r.westr.host.loss(0, port=port, src=r.east.host.addr())
        self.assert_flowing_within_an_alive_period("dead")
        self.assertGreater(r.westr.zprd.output().count(dead), before)


class PointToPoint(unittest.TestCase):
    """Under a clock 40 times faster (an alive period is 2.25 s): single
    control messages in reast's name, point-to-point and numbered next in
    reast's own series to rwest, so that rwest's engine takes them as
    reast's, from atk with reast's address as IP source."""
    bed = None

    @classmethod
    def setUpClass(cls):
        r = cls.r = Routers(cls.bed, faketime=SPEED)
        r.flowing()
        cls.instance = r.east_route_instance()[0]
        cls.reast, cls.rwest, cls.atk = r.east.host.addr(), r.westr.host.addr(), r.atk.addr()
        cls.sniffer = r.westr.host.spawn([sys.executable, __file__, "sniff", cls.reast,
                                          r.westr.service], name="sniff")
        cls.capture = r.atk.spawn([sys.executable, os.path.join(HERE, "udpcapture.py"),
                                   r.westr.service, "100000", str(LIMIT * 10)], name="capture")
        for proc in (cls.sniffer, cls.capture):
            proc.wait_for("^ready$", LIMIT)

    def lines_from_reast(self, kind):
        """rwest's trace lines of control messages from reast so far; kind
        "alive" or "subscription"."""
        name = re.escape(self.reast)
        pattern = {"alive": rf"^Received (alive|message \(type A\)) from (dead )?router at {name}$",
                   "subscription": rf"^Received subscription from router at {name}:"}[kind]
        return [i for i, line in enumerate(self.r.westr.zprd.lines()) if re.match(pattern, line)]

    def heard(self):
        with open(self.r.westr.zprd.err_path) as f:
            refused = f.read().count(f"route subscription from router at {self.reast} refused")
        return len(self.r.westr.zprd.lines()), refused

    def forge(self, payload):
        """Sends payload to rwest as the next of reast's point-to-point
        packets (reast stopped meanwhile, so that its number is free), and
        waits until rwest's router has heard it."""
        r = self.r
        self.sniffer.wait_for("^pt ", LIMIT)  # reast's next alive at the latest
        r.east.zprd.signal(signal.SIGSTOP)
        try:
            time.sleep(0.5)  # what reast sent has arrived
            seen = [tuple(map(int, line.split()[1:])) for line in self.sniffer.lines()
                    if line.startswith("pt ")]
            incarnation = seen[-1][0]
            last = max(n for i, n in seen if i == incarnation)
            before = self.heard()
            packet = lumo_data(self.reast, payload, last + 1, incarnation, self.rwest)
            r.atk.run([sys.executable, __file__, "rawsend", self.reast, self.rwest,
                       r.westr.service, packet.hex()], timeout=LIMIT)
            deadline = time.monotonic() + 5
            while self.heard() == before and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertNotEqual(before, self.heard(), "rwest's router never heard the forgery")
        finally:
            r.east.zprd.signal(signal.SIGCONT)

    def until_reast_asserts_again(self):
        """Waits for reast's next alive at rwest and the subscriptions that
        follow it."""
        after = len(self.r.westr.zprd.lines())
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            alive = [i for i in self.lines_from_reast("alive") if i >= after]
            if alive and [i for i in self.lines_from_reast("subscription") if i > alive[0]]:
                time.sleep(0.3)  # handled
                return
            time.sleep(0.05)
        raise AssertionError("reast never asserted its subscriptions again")

    def test_single_control_messages_in_a_neighbours_name(self):
        rows = [("a subscription of DATA.we.> to atk's address",
                 subscription(self.instance, "DATA.we.>", self.atk), True),
                ("a withdrawal of DATA.we.>", subscription(self.instance, "DATA.we.>", "0.0.0.0"),
                 False),
                ("an alive saying reast lost rwest",
                 control("WA", self.instance, field("di", INT, struct.pack(">i", 0))), False),
                ("a bye", control("WB", self.instance), False)]
        r = self.r
        for i, (what, payload, costs_nothing) in enumerate(rows):
            with self.subTest(what):
                self.assertEqual(COUNT, r.west_to_east(f"p{i}before"), "before")
                self.forge(payload)
                at_once = r.west_to_east(f"p{i}at_once")
                if costs_nothing:
                    self.assertEqual(COUNT, at_once, "at once")
                self.until_reast_asserts_again()
                self.assertEqual(COUNT, r.west_to_east(f"p{i}after"), "after reast's next alive")
        to_atk = []
        for line in self.capture.lines():
            parts = line.split()
            if len(parts) == 3 and parts[1] == self.rwest:
                datagram = bytes.fromhex(parts[2])
                if len(datagram) >= 24 and struct.unpack("!h", datagram[16:18])[0] == PT_DATA:
                    to_atk.append(datagram)
        self.assertEqual([], to_atk, "rwest sent atk point-to-point data")
        with open(r.westr.zprd.err_path) as f:
            self.assertIn(f"route subscription from router at {self.reast} refused: delivery "
                          f"address {self.atk} is neither its own nor another neighbour's",
                          f.read())


class InterfaceCheck(unittest.TestCase):
    """rwest reaches reast through an interface of its own (the east
    network); atk, root on west, sends from reast's address a
    point-to-point bye to rwest's east address through rwest's west
    interface, with a new incarnation, while reast is stopped (the engine
    takes a new incarnation once the one it knows has been silent for over
    2 s). The door cannot tell it from reast; the kernel's strict
    reverse-path filter drops it, since reast's address is not routed
    through west."""
    bed = None

    def test_strict_reverse_path_filter_stops_a_neighbours_address_from_elsewhere(self):
        bed = self.bed
        east, west = bed.network("east"), bed.network("west")
        reast = bed.host("reast", [east])
        rwest = bed.host("rwest", [west, east])
        atk = bed.host("atk", [west])
        service = str(reserve_port())
        here, there = rwest.addr(east), reast.addr()
        zprd = {}
        for host, neighbour, network in ((reast, here, ""), (rwest, there, f":{here}")):
            zprd[host.name] = host.spawn(
                [ZPRD, "-listen", f"tcp:{reserve_port()}", "-debug", "4096",
                 "-neighbor", f"{neighbour}:{service}{network}", "DATA.>"], name="zprd")
        for proc in zprd.values():
            proc.wait_for(r"^Received alive from router at ", LIMIT)
        atk.run(["ip", "addr", "add", f"{there}/32", "dev", atk.iface()])
        atk.run(["ip", "route", "add", f"{here}/32", "via", rwest.addr(west)])
        bye = message(field("mtype", STRING, string("WB")), field("ri", INT, struct.pack(">i", 1)))
        path = os.path.join(bed.logdir, "bye")
        for incarnation, strict in ((11, True), (12, False)):
            with open(path, "w") as f:
                f.write(lumo_data(there, bye, 1, incarnation, here).hex() + "\n")
            for conf in ("all", rwest.iface(west)):
                rwest.run(["sysctl", "-qw", f"net.ipv4.conf.{conf}.rp_filter={int(strict)}"])
            # Taken as a restart of reast only once reast has been silent
            # for over 2 s: it is stopped meanwhile.
            zprd["reast"].signal(signal.SIGSTOP)
            time.sleep(4.5)
            atk.run([sys.executable, __file__, "send", there, here, service, path], timeout=LIMIT)
            time.sleep(1)
            zprd["reast"].signal(signal.SIGCONT)
            took = "Received bye from router at" in zprd["rwest"].output()
            self.assertEqual(not strict, took, "strict" if strict else "no filter")


def main():
    global ZPRD, RAW
    helpers = {"send": send, "rawsend": rawsend, "sniff": sniff}
    if len(sys.argv) >= 2 and sys.argv[1] in helpers:
        helpers[sys.argv[1]](*sys.argv[2:])
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZPRD, RAW = sys.argv[1:3]
    argv = [sys.argv[0]] + sys.argv[3:]
    names = [a.split(".")[0] for a in argv[1:] if not a.startswith("-")]
    cases = {c.__name__: c for c in (Forgery, Reagreement, PointToPoint, InterfaceCheck)}
    netbed.run_tests(cases.get(names[0] if names else "", Forgery), argv)


if __name__ == "__main__":
    main()

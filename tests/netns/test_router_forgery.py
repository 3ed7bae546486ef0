#!/usr/bin/env python3
"""What a host of a routed network can forge in its routers' name, and the
routed traffic that must not feel it.

  test_router_forgery.py <zprd> <zplinkraw> [unittest args]
  test_router_forgery.py send BIND ADDRESS PORT FILE   (run inside a host)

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
one alive period (90 s). Last, what stops root on a west host where rwest
reaches reast through an interface of its own: the kernel's strict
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
BC_DATA, PT_DATA = 1, 6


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
        # What any west host sees of reast: its route instance and sequence
        # in the routed messages rwest broadcasts.
        probe = cls.r.westr.raw("listen DATA.ew.probe", "echo ready", "run 10000", hexdump=True,
                                name="probe")
        probe.wait_for("^ready$", LIMIT)
        cls.r.east.host.run([RAW, "--no-start", "--max-time", "10", cls.r.east.link,
                             f"init service={cls.r.east.service} network=", "wait 1",
                             "data DATA.ew.probe x", "run 100"], timeout=20)
        probe.wait_for(r"DATA\.ew\.probe", LIMIT)
        time.sleep(0.2)
        routed = [bytes.fromhex(line[4:]) for line in probe.lines() if line.startswith("hex ")]
        cls.instance, cls.sequence = route_instance_of(routed[-1])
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

    def control(self, kind, *extra):
        return message(field("mtype", STRING, string(kind)),
                       field("ri", INT, struct.pack(">i", self.instance)), *extra)

    def forged_bye(self):
        return [self.control("WB")]

    def subscription(self, subject):
        return self.control("WS", field("sub", SUBJECT, subj(subject)),
                            field("ipaddr", IPDATA, socket.inet_aton(self.r.atk.addr())))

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
    if len(sys.argv) >= 2 and sys.argv[1] == "send":
        send(*sys.argv[2:6])
        return
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZPRD, RAW = sys.argv[1:3]
    argv = [sys.argv[0]] + sys.argv[3:]
    names = [a.split(".")[0] for a in argv[1:] if not a.startswith("-")]
    cases = {c.__name__: c for c in (Forgery, Reagreement, InterfaceCheck)}
    netbed.run_tests(cases.get(names[0] if names else "", Forgery), argv)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What one hostile client or host can do to routed traffic, as a table:
each row is a hostile action and the traffic of others that must not feel
it.

  test_hostile_router.py <zprd> <zpd> <zplinkraw> [unittest args]

Two networks, east and west, joined by an IP router host "ipr"; zprd runs
on "reast" and "rwest", neighbours exchanging DATA.>. The victim is a
listener on "cwest", a west host with zpd, whose listen rwest learns from
the network: a sender on reast publishes five messages to it after every
hostile action, and all five must arrive. The rows:

- a client on east, attached to rwest's zprd across the IP router,
  publishes one "D" whose route fields name reast as origin, with reast's
  route instance and a sequence number far ahead of its own; then one "A"
  (an advisory) with the same route fields: rwest refuses both, so that
  neither reaches the victim, which listens to their subjects too;
- a client of "cbad", another west host, publishes HOST.STOP naming cwest,
  and HOST.START and HOST.STATUS naming a host that does not exist;
- zprd given west's broadcast address as a neighbour refuses it at set-up
  with the diagnostic for an unknown host, before anything is sent.

Exit status 77 (skipped) without root or network namespaces.
"""

import os
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netbed  # noqa: E402
from zpd_harness import (INT, IPDATA, MSG, STRING, SUBJECT, field, message,  # noqa: E402
                         reserve_port, string, subj, top_fields, wait_link)

ZPRD = ZPD = RAW = None  # set by main()
LIMIT = 60  # seconds any one wait may take
COUNT = 5


def fields(raw):
    """The top-level fields of a message: {name: data}, the last one of a name."""
    return {name: data for name, _, data in top_fields(raw)}


def address(text):
    return bytes(int(part) for part in text.split("."))


class Site:
    """A host with its daemon's link port and the raw clients run there."""

    def __init__(self, host, service):
        self.host, self.service = host, service
        self.port = reserve_port()
        self.link = f"tcp:{host.addr()}:{self.port}"

    def client(self, *commands, name="client", link=None, hexdump=False):
        link = link or self.link
        init = [f"init userid=test service={self.service} network=", "wait 1",
                f"init userid=test service={self.service} network= "
                f"session={self.host.host_id()}.{name}", "waitfor ZPD.CONNECTED"]
        argv = [RAW, "--no-start", "--max-time", str(LIMIT)] + (["--hex"] if hexdump else [])
        return self.host.spawn(argv + [link] + init + list(commands), name=name)

    def wait_ready(self):
        wait_link(self.host, RAW, self.link)


class HostileRouting(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        bed = cls.bed
        cls.east_net, cls.west_net = bed.network("east"), bed.network("west")
        ipr = bed.host("ipr", [cls.east_net, cls.west_net], forward=True)
        cls.service = str(reserve_port())
        cls.east = Site(bed.host("reast", [cls.east_net]), cls.service)
        cls.west = Site(bed.host("rwest", [cls.west_net]), cls.service)
        cls.cwest = Site(bed.host("cwest", [cls.west_net]), cls.service)
        cls.cbad = Site(bed.host("cbad", [cls.west_net]), cls.service)
        for site in (cls.east, cls.west):
            bed.route(site.host, ipr)
        for site in (cls.cwest, cls.cbad):
            site.host.spawn([ZPD, "-foreground", "-permanent", "-listen", f"tcp:{site.port}"],
                            name="zpd")
        cls.zprd = {}
        for site, other in ((cls.east, cls.west), (cls.west, cls.east)):
            cls.zprd[site.host.name] = site.host.spawn(
                [ZPRD, "-listen", f"tcp:{site.port}", "-debug", "4096",
                 "-neighbor", f"{other.host.addr()}:{cls.service}", "DATA.>"], name="zprd")
        for site in (cls.east, cls.west, cls.cwest, cls.cbad):
            site.wait_ready()
        for zprd in cls.zprd.values():
            zprd.wait_for(r"^Received alive from router at ", LIMIT)
        cls.victim = cls.cwest.client("listen DATA.>", "echo ready", f"run {LIMIT * 1000}",
                                      name="victim", hexdump=True)
        cls.victim.wait_for("^ready$", LIMIT)
        cls.rounds = 0
        cls.reach_victim("warm")

    @classmethod
    def reach_victim(cls, tag):
        """Publishes DATA.<tag> from east until the victim has one: routing
        has learned the victim's listen. The routed envelope's fields."""
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            cls.east.host.run([RAW, "--no-start", "--max-time", "5", cls.east.link,
                               f"init service={cls.service} network=", "wait 1",
                               f"data DATA.{tag} {tag}", "run 100"], check=False)
            for envelope in cls.received(f"DATA.{tag}"):
                return envelope
            time.sleep(0.3)
        raise AssertionError(f"DATA.{tag} never reached the victim")

    @classmethod
    def received(cls, subject):
        """Fields of the envelopes on subject that the victim has received."""
        wanted = subj(subject)
        out = []
        for line in cls.victim.lines():
            if line.startswith("hex "):
                got = fields(bytes.fromhex(line[4:]))
                if got.get("sub") == wanted:
                    out.append(got)
        return out

    def five_reach_the_victim(self, tag):
        """East publishes DATA.<tag> 1..5 once each: the victim gets all."""
        self.east.host.run([RAW, "--no-start", "--max-time", "10", self.east.link,
                            f"init service={self.service} network=", "wait 1"]
                           + [f"data DATA.{tag} {i}" for i in range(1, COUNT + 1)]
                           + ["run 200"], check=False)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(self.received(f"DATA.{tag}")) < COUNT:
            time.sleep(0.1)
        time.sleep(0.5)  # nothing more comes
        got = [e["data"] for e in self.received(f"DATA.{tag}")]
        self.assertEqual([string(str(i)) for i in range(1, COUNT + 1)], got, tag)

    # The hostile actions.

    def forged_route_fields(self, kind="D"):
        routed = self.reach_victim("probe")
        instance = struct.unpack(">i", routed["ri"])[0]
        sequence = struct.unpack(">I", routed["rq"])[0]
        self.assertEqual(address(self.east.host.addr()), routed["ro"])
        subject = f"DATA.forged{kind}"
        data = (field("data", STRING, string("forged")) if kind == "D" else
                field("data", MSG, message(field("text", STRING, string("forged")))))
        forged = message(field("mtype", STRING, string(kind)),
                         field("sub", SUBJECT, subj(subject)), data,
                         field("ro", IPDATA, address(self.east.host.addr())),
                         field("ri", INT, struct.pack(">i", instance)),
                         field("rq", INT, struct.pack(">I", (sequence + 0x70000000) & 0xFFFFFFFF)))
        # A client on east, of west's zprd.
        hostile = self.east.client(f"raw {forged.hex()}", "run 300", name="hostile",
                                   link=self.west.link)
        self.assertEqual(0, hostile.wait(LIMIT))
        self.refused_from_clients += 1
        self.refused_subjects.append(subject)

    def forged_advisory_route_fields(self):
        self.forged_route_fields("A")

    def host_advisories_for_others(self):
        def advisory(kind, host_id, hostaddr):
            data = message(field("hostaddr", IPDATA, hostaddr))
            return message(field("mtype", STRING, string("A")),
                           field("sub", SUBJECT, subj(f"_ZP.INFO.SYSTEM.HOST.{kind}.{host_id}")),
                           field("data", MSG, data))
        victim = self.cwest.host
        nobody = address(victim.broadcast())[:3] + bytes([200])  # no host of west
        commands = [f"raw {advisory('STOP', victim.host_id(), address(victim.addr())).hex()}"]
        for kind in ("START", "STATUS"):
            commands.append(f"raw {advisory(kind, nobody.hex().upper(), nobody).hex()}")
        hostile = self.cbad.client(*commands, "run 1500", name="hostile")
        self.assertEqual(0, hostile.wait(LIMIT))

    def broadcast_neighbour(self):
        broadcast = self.west.host.broadcast()
        zprd = self.cbad.host.spawn([ZPRD, "-listen", f"tcp:{reserve_port()}", "-foreground",
                                     "-neighbor", f"{broadcast}:{self.service}", "DATA.>"],
                                    name="zprd-bad")
        self.assertEqual(1, zprd.wait(LIMIT))
        self.assertIn(f'unknown host "{broadcast}".', open(zprd.err_path).read())

    def test_no_hostile_action_reaches_the_traffic_of_others(self):
        self.refused_from_clients, self.refused_subjects = 0, []
        rows = [
            ("forged route fields from a client", self.forged_route_fields, "r3"),
            ("forged route fields in a client's advisory", self.forged_advisory_route_fields,
             "r6"),
            ("host advisories naming other hosts", self.host_advisories_for_others, "r4"),
            ("a broadcast address as neighbour", self.broadcast_neighbour, "r5"),
        ]
        for what, act, tag in rows:
            with self.subTest(what):
                act()
                self.five_reach_the_victim(tag)
        for subject in self.refused_subjects:
            self.assertEqual([], self.received(subject), subject)
        with open(self.zprd["rwest"].err_path) as err:
            self.assertEqual(self.refused_from_clients,
                             err.read().count("Dropped a message with route fields from client"))


def main():
    global ZPRD, ZPD, RAW
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ZPRD, ZPD, RAW = sys.argv[1:4]
    netbed.run_tests(HostileRouting, [sys.argv[0]] + sys.argv[4:])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The example programs across networks joined by zprd.

  test_routing_e2e.py <dir of the example test builds> <zprd> <zpd> [unittest args]

Three networks, east, west and north, each with one host that runs zprd
("reast", "rwest", "rnorth"), joined by an IP router host "ipr". Every zprd
names the other two as neighbours and exchanges DATA.>, RPC.> and SYNC.>
with them. The example programs run on the router hosts, as local clients
of their zprd, and on "cwest", a host of the west network with zpd, whose
listens west's zprd learns from the network.

- zpsend on east reaches zplisten on west exactly once and in order, also
  with 10 % of the datagrams lost on the way in at both routers;
- it reaches a listener on another host of the west network too: west's
  zprd broadcasts what it routed in; also one that listened before the
  routers started, which west's zprd learns by synchronisation;
- in the triangle, a message from east reaches west and north once each,
  although every router could pass it on to the third;
- a request from east is answered by zprpcserver on west, the reply going
  point-to-point to the requesting host; also between "ceast" and "cwest",
  hosts of the east and west networks with zpd and a route through "ipr";
- a zprd that restarts runs the handshake again and its neighbours send
  their subscriptions again: traffic flows as before;
- with ZPTEST_BURSTS=1 in the environment (a slow test of its own), a
  burst of 100,000 messages from zpsend on east reaches zplisten on west,
  all, once, in order.

Exit status 77 (skipped) without root or network namespaces.
"""

import os
import random
import re
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import exampletest as ex  # noqa: E402
import netbed  # noqa: E402

BIN = ZPRD = ZPD = None  # set by main()
LIMIT = 60  # seconds any one wait may take
MESSAGES = 100
BURSTS = os.environ.get("ZPTEST_BURSTS") == "1"
SUBJECTS = ["DATA.>", "RPC.>", "SYNC.>"]


class Site:
    """One network's router host: its zprd and the programs run there."""

    def __init__(self, host, port, service):
        self.host, self.port, self.service = host, port, service
        self.env = ["env", f"ZPTEST_LINK=tcp:{host.addr()}:{port}", f"ZPTEST_SERVICE={service}"]
        self.zprd = None

    def start_zprd(self, neighbours):
        argv = [ZPRD, "-listen", f"tcp:{self.port}", "-debug", "4096"]
        for other in neighbours:
            argv += ["-neighbor", f"{other.host.addr()}:{self.service}"] + SUBJECTS
        self.zprd = self.host.spawn(argv, name="zprd")

    def start_zpd(self):
        self.zpd = self.host.spawn([ZPD, "-listen", f"tcp:{self.port}", "-foreground",
                                    "-permanent"], name="zpd")

    def start(self, program, *args):
        return self.host.spawn(self.env + [os.path.join(BIN, program)] + list(args), name=program)

    # What exampletest.sync needs: run a program to its end.
    def run(self, path, args, timeout=LIMIT, env=None):
        extra = [f"{k}={v}" for k, v in (env or {}).items()]
        done = self.host.run(self.env + extra + [path] + list(args), timeout=timeout, check=False)
        return done.returncode, done.stdout, done.stderr


class Routing(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        bed = cls.bed
        nets = [bed.network(name) for name in ("east", "west", "north")]
        ipr = bed.host("ipr", nets, forward=True)
        service = str(random.randint(ex.UdpService.LOW, ex.UdpService.HIGH))
        cls.sites = {}
        for net in nets:
            host = bed.host("r" + net.name, [net])
            bed.route(host, ipr)
            cls.sites[net.name] = Site(host, random.randint(20000, 30000), service)
        cwest = bed.host("cwest", [nets[1]])
        bed.route(cwest, ipr)
        cls.client_site = Site(cwest, random.randint(20000, 30000), service)
        cls.client_site.start_zpd()
        ceast = bed.host("ceast", [nets[0]])
        bed.route(ceast, ipr)
        cls.east_client_site = Site(ceast, random.randint(20000, 30000), service)
        cls.east_client_site.start_zpd()
        # A listener that is there before the routers: west's zprd learns it
        # by asking cwest's daemon when it synchronises.
        cls.early = cls.client_site.start("zplisten", "DATA.EARLY", "SYNC.early")
        ex.sync(cls.client_site, os.path.join(BIN, "zpsend"), cls.early, "SYNC.early",
                timeout=LIMIT, expect=r'message="{marker}"\n')
        for name, site in cls.sites.items():
            site.start_zprd([s for n, s in cls.sites.items() if n != name])
        for site in cls.sites.values():
            for _ in range(2):
                site.zprd.wait_for(r"^Received alive from router at ", LIMIT)

    def listen(self, where, program, subject, sender="east", own_sync=True):
        """Starts program on subject (and a sync subject of its own when
        own_sync, else it syncs on subject) at a site and waits until
        messages from the sender's site reach it."""
        site = self.sites.get(where) or self.client_site
        if own_sync:
            sync = f"SYNC.{where}.{random.randint(0, 1 << 30)}"
            proc = site.start(program, subject, sync)
        else:
            sync = subject
            proc = site.start(program, subject)
        at = ex.sync(self.sites[sender], os.path.join(BIN, "zpsend"), proc, sync, timeout=LIMIT,
                     expect=r'message="{marker}"\n')
        self.addCleanup(proc.stop)
        return proc, at

    def expect_all(self, proc, at, subject, texts, limit=LIMIT):
        want = [f'received: subject={subject}, reply=<none>, message="{t}"' for t in texts]
        got = []

        def complete():
            got[:] = proc.output()[at:].splitlines()
            return len(got) >= len(want)

        ex.wait_until(complete, limit, lambda: f"{proc.host.name}: {len(got)} of {len(want)}")
        self.assertEqual(want, proc.output()[at:].splitlines(), proc.host.name)

    def send(self, where, subject, texts):
        status, _, err = self.sites[where].run(os.path.join(BIN, "zpsend"), [subject] + texts)
        self.assertEqual((0, ""), (status, err))

    def test_once_and_in_order_under_loss(self):
        subject = "DATA.LOSS"
        proc, at = self.listen("west", "zplisten", subject)
        service = int(self.sites["west"].service)
        for name in ("east", "west"):
            self.sites[name].host.loss(10, port=service)
        try:
            texts = [f"m{n:04d}" for n in range(MESSAGES)]
            self.send("east", subject, texts)
            self.expect_all(proc, at, subject, texts)
        finally:
            for name in ("east", "west"):
                self.sites[name].host.loss(0, port=service)

    def test_burst_reaches_another_network(self):
        if not BURSTS:
            self.skipTest("a slow test of its own (ZPTEST_BURSTS=1)")
        subject = "DATA.BURST"
        proc, at = self.listen("west", "zplisten", subject)
        texts = [f"b{n:06d}" for n in range(100000)]
        status, _, err = self.sites["east"].run(os.path.join(BIN, "zpsend"), [subject] + texts,
                                                timeout=120)
        # Outrunning its link, the sender is warned; an error would mean a loss.
        self.assertEqual(0, status)
        self.assertNotIn("_ZP.ERROR", err)
        self.expect_all(proc, at, subject, texts, limit=120)
        with open(proc.err_path) as listener_err:
            self.assertNotIn("_ZP.ERROR", listener_err.read())

    def test_listener_on_another_host_of_the_network(self):
        subject = "DATA.HOST"
        proc, at = self.listen("cwest", "zplisten", subject)
        texts = [f"h{n:03d}" for n in range(50)]
        self.send("east", subject, texts)
        self.expect_all(proc, at, subject, texts)

    def test_listener_learned_by_synchronisation(self):
        subject = "DATA.EARLY"
        # Synced on the data subject: the markers of the local sync in
        # setUpClass (same texts, another subject) may still come in late.
        at = ex.sync(self.sites["east"], os.path.join(BIN, "zpsend"), self.early, subject,
                     timeout=LIMIT, expect=r'subject=DATA\.EARLY, reply=<none>, message="{marker}"\n')
        texts = [f"e{n:03d}" for n in range(20)]
        self.send("east", subject, texts)
        mine = re.compile(rf'^received: subject={subject}, reply=<none>, message="e\d+"$')

        def got():
            return [line for line in self.early.output()[at:].splitlines() if mine.match(line)]

        ex.wait_until(lambda: len(got()) >= len(texts), LIMIT, self.early.output)
        self.assertEqual([f'received: subject={subject}, reply=<none>, message="{t}"'
                          for t in texts], got())

    def test_triangle_without_loops_or_duplicates(self):
        subject = "DATA.TRIANGLE"
        listeners = [self.listen(name, "zplisten", subject) for name in ("west", "north")]
        texts = [f"t{n:03d}" for n in range(20)]
        self.send("east", subject, texts)
        for proc, at in listeners:
            self.expect_all(proc, at, subject, texts)

    def test_request_answered_across_networks(self):
        service = "RPC.ACROSS"
        # zprpcserver listens to one subject only: it syncs on that one.
        server, at = self.listen("west", "zprpcserver", service, own_sync=False)
        status, out, err = self.sites["east"].run(os.path.join(BIN, "zprpcclient"), [service])
        self.assertEqual((0, ""), (status, err))
        east_id = self.sites["east"].host.host_id()
        self.assertRegex(out, rf'^reply: subject=_INBOX\.{east_id}\.[0-9.A-F-]+, reply=<none>, '
                              r'message="This is answer number 1000\n"\n$')

    def test_request_from_a_host_answered_by_a_host_of_another_network(self):
        # Neither end is a router: the answer goes point-to-point from
        # cwest's daemon to ceast's through the IP router, a sender off
        # ceast's network that is no neighbour.
        service = "RPC.HOSTS"
        server, at = self.listen("cwest", "zprpcserver", service, own_sync=False)
        client = self.east_client_site
        status, out, err = client.run(os.path.join(BIN, "zprpcclient"), [service])
        self.assertEqual((0, ""), (status, err))
        self.assertRegex(out, rf'^reply: subject=_INBOX\.{client.host.host_id()}\.[0-9.A-F-]+, '
                              r'reply=<none>, message="This is answer number 1000\n"\n$')
        with open(client.zpd.err_path) as errors:
            self.assertNotIn("dropping a packet", errors.read())

    def test_zz_restart_runs_the_handshake_again(self):
        east = self.sites["east"]
        subject = "DATA.RESTART"
        proc, at = self.listen("west", "zplisten", subject)
        west = self.sites["west"].zprd
        seen = len(west.lines())
        self.assertEqual(0, east.zprd.stop())
        west.wait_for(r"^Received bye from router at ", LIMIT)
        east.start_zprd([s for n, s in self.sites.items() if n != "east"])
        # West, which took east for dead at its bye, answers the new east.
        east.zprd.wait_for(r"^Received message \(type A\) from dead router at "
                           + re.escape(self.sites["west"].host.addr()), LIMIT)
        # West tells the new east what it listens to, and traffic flows again.
        ex.wait_until(lambda: any("Sending subscription to router at " + east.host.addr() in line
                                  for line in west.lines()[seen:]), LIMIT, west.output)
        ex.wait_until(lambda: self._resend(subject, proc, at), LIMIT, proc.output)

    def _resend(self, subject, proc, at):
        self.send("east", subject, ["after-restart"])
        return 'message="after-restart"' in proc.output()[at:]


def main():
    global BIN, ZPRD, ZPD
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    BIN, ZPRD, ZPD = sys.argv[1:4]
    netbed.run_tests(Routing, [sys.argv[0]] + sys.argv[4:])


if __name__ == "__main__":
    main()

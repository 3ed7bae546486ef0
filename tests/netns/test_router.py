#!/usr/bin/env python3
"""zprd between networks, against a scripted neighbour (zpfakerouter).

  test_router.py <zprd> <zpfakerouter> [unittest args]

Two networks, east (198.18.0.0/24) and west (198.18.1.0/24), joined by an
IP router host "ipr"; zprd runs on "rwest" with the neighbour "reast" on
the other network, where zpfakerouter speaks the router control messages
from a script and prints what it receives. The cases:

- the handshake: zprd's first alive message is the 40-byte "WA" with "di"
  0; an alive with "di" 0 makes zprd answer with the neighbour's instance
  and send its fixed subjects; a matching alive keeps it alive;
- SIGTERM: zprd says bye ("WB", 30 bytes) and exits with status 0, after
  at most about a second when the bye is not acknowledged; a second
  SIGTERM meanwhile sends no second bye;
- a neighbour that restarts (new instance) is reset, the handshake runs
  again and the subscriptions are sent again; zprd itself restarted within
  a second announces a new instance;
- malformed and unexpected control messages, as a table of what zprd
  prints on standard error;
- under faketime, a neighbour that falls silent is declared dead after
  300 s: its next alive messages carry "di" 0 again;
- a neighbour's subscription to a subject not exported to it brings it
  no data; one to an exported subject does.

Exit status 77 (skipped) without root or network namespaces.
"""

import os
import random
import re
import signal
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netbed  # noqa: E402
from zpd_harness import subj  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zpd_harness import top_fields  # noqa: E402

ZPRD = FAKE = None  # set by main()
LIMIT = 30  # seconds any one wait may take


def fields(hexText):
    """The top-level fields of a message given in hex: [(name, type, data)]."""
    return top_fields(bytes.fromhex(hexText))


class Fake:
    """zpfakerouter in a host, driven through a named pipe."""

    def __init__(self, bed, host, service, name="fake", net=None):
        self.path = os.path.join(bed.logdir, f"{host.name}.{name}.{len(bed.procs)}.fifo")
        os.mkfifo(self.path)
        self.proc = host.spawn([FAKE, "--addr", host.addr(net), "--port", service,
                                "--commands", self.path], name=name)
        self.proc.wait_for(r"^ready ", LIMIT)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)

    def send(self, dest, *fields_):
        os.write(self.fd, ("send " + dest + " " + " ".join(fields_) + "\n").encode())

    def received(self):
        """[(src, fields)] of every message received so far."""
        got = []
        for line in self.proc.lines():
            m = re.match(r"recv src=(\S+) dst=\S+ len=(\d+) hex=([0-9a-f]+)", line)
            if m:
                got.append((m.group(1), int(m.group(2)), fields(m.group(3)), m.group(3)))
        return got

    def wait_message(self, predicate, after=0, timeout=LIMIT):
        """The first message from index after on that predicate accepts."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.received()
            for i in range(after, len(got)):
                if predicate(got[i]):
                    return i, got[i]
            time.sleep(0.05)
        raise AssertionError(f"no such message; got {[(g[1], g[2]) for g in self.received()]}")

    def close(self):
        os.close(self.fd)
        self.proc.stop()


def field(msg, name):
    for n, t, d in msg[2]:
        if n == name:
            return t, d
    return None


def is_kind(kind):
    return lambda m: field(m, "mtype") == (8, kind.encode() + b"\0")


def int_of(msg, name):
    t, d = field(msg, name)
    return struct.unpack(">i", d)[0]


class RouterBed(unittest.TestCase):
    bed = None

    @classmethod
    def setUpClass(cls):
        bed = cls.bed
        cls.east, cls.west = bed.network("east"), bed.network("west")
        cls.ipr = bed.host("ipr", [cls.east, cls.west], forward=True)
        cls.reast = bed.host("reast", [cls.east])
        cls.rwest = bed.host("rwest", [cls.west])
        bed.route(cls.reast, cls.ipr)
        bed.route(cls.rwest, cls.ipr)

    def setUp(self):
        self.service = str(random.randint(1025, 31999))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.close() if isinstance(p, Fake) else p.stop()

    def zprd(self, *extra, faketime=None):
        port = random.randint(20000, 30000)
        neighbour = f"{self.reast.addr()}:{self.service}"
        self.link = f"tcp:{port}"
        proc = self.rwest.spawn([ZPRD, "-listen", self.link, "-debug", "4096", "-neighbor",
                                 neighbour, "F.x", "-fixed", "F.x"] + list(extra),
                                name="zprd", faketime=faketime)
        self.procs.append(proc)
        return proc

    def fake(self, host=None, name="fake", net=None):
        f = Fake(self.bed, host or self.reast, self.service, name, net)
        self.procs.append(f)
        return f

    def handshake(self, fake, ri=77):
        """Makes zprd's peer alive; returns zprd's route instance."""
        _, first = fake.wait_message(is_kind("WA"))
        mine = int_of(first, "ri")
        fake.send(self.rwest.addr(), "mtype=s:WA", f"ri=i:{ri}", "di=i:0")
        fake.wait_message(lambda m: is_kind("WA")(m) and int_of(m, "di") == ri)
        return mine

    def test_handshake_bytes_and_bye(self):
        fake = self.fake()
        zprd = self.zprd()
        at, first = fake.wait_message(is_kind("WA"))
        self.assertEqual(self.rwest.addr(), first[0])
        self.assertEqual(40, first[1])
        hexText = first[3]
        self.assertTrue(hexText.startswith("000000289955eeaa06" + b"mtype\0".hex() + "0803"
                                           + b"WA\0".hex() + "03" + b"ri\0".hex() + "0b04"))
        self.assertTrue(hexText.endswith("03" + b"di\0".hex() + "0b04" + "00000000"))
        mine = int_of(first, "ri")
        self.assertNotEqual(0, mine)
        zprd.wait_for(rf"^Sending alive to router at {re.escape(self.reast.addr())}$", LIMIT)

        fake.send(self.rwest.addr(), "mtype=s:WA", "ri=i:77", "di=i:0")
        _, answer = fake.wait_message(lambda m: is_kind("WA")(m) and int_of(m, "di") == 77, at)
        zprd.wait_for(r"^Received message \(type A\) from dead router at ", LIMIT)
        # Alive now: the fixed subject is subscribed at the neighbour.
        _, ws = fake.wait_message(is_kind("WS"), at)
        self.assertEqual(mine, int_of(ws, "ri"))
        self.assertEqual((10, bytes(int(b) for b in self.rwest.addr().split("."))),
                         field(ws, "ipaddr"))
        fake.send(self.rwest.addr(), "mtype=s:WA", "ri=i:77", f"di=i:{mine}")
        zprd.wait_for(r"^Received alive from router at ", LIMIT)

        count = len(fake.received())
        zprd.signal(signal.SIGTERM)
        self.assertEqual(0, zprd.popen.wait(timeout=LIMIT))
        _, bye = fake.wait_message(is_kind("WB"), count)
        self.assertEqual(30, bye[1])
        self.assertEqual(mine, int_of(bye, "ri"))
        self.assertIn("Sending bye to router at " + self.reast.addr(), zprd.output())

    def test_bye_is_given_a_bounded_time(self):
        fake = self.fake()
        zprd = self.zprd()
        self.handshake(fake)
        port = int(self.service)
        self.reast.loss(100, port=port)  # the bye is never acknowledged
        try:
            start = time.monotonic()
            zprd.signal(signal.SIGTERM)
            self.assertEqual(0, zprd.popen.wait(timeout=LIMIT))
            elapsed = time.monotonic() - start
            self.assertGreater(elapsed, 0.9)
            self.assertLess(elapsed, 3)
        finally:
            self.reast.loss(0, port=port)

    def test_second_sigterm_while_lingering_says_bye_once(self):
        fake = self.fake()
        zprd = self.zprd()
        self.handshake(fake)
        count = len(fake.received())
        port = int(self.service)
        self.rwest.loss(100, port=port)  # no acknowledgement: zprd lingers
        try:
            zprd.signal(signal.SIGTERM)
            zprd.wait_for(r"^Sending bye to router at ", LIMIT)
            zprd.signal(signal.SIGTERM)
            self.assertEqual(0, zprd.popen.wait(timeout=LIMIT))
        finally:
            self.rwest.loss(0, port=port)
        self.assertEqual(1, zprd.output().count("Sending bye to router at "), zprd.output())
        fake.wait_message(is_kind("WB"), count)
        time.sleep(0.5)
        byes = [m for m in fake.received()[count:] if is_kind("WB")(m)]
        self.assertEqual(1, len(byes))

    def test_restart_within_a_second_takes_a_new_instance(self):
        # zprd killed (SIGKILL) and started again within the second in which
        # it announced its instance: the new one announces another, and the
        # neighbour hears it (its engine takes the new packets as news).
        # Tried afresh until the restart falls within that second.
        fake = self.fake()
        for _ in range(5):
            time.sleep(1 - time.time() % 1)
            at = len(fake.received())
            first = self.zprd()
            _, wa = fake.wait_message(is_kind("WA"), at)
            announced = time.time()
            first.signal(signal.SIGKILL)
            first.popen.wait(timeout=LIMIT)
            at = len(fake.received())
            second = self.zprd()
            if int(time.time()) == int(announced):
                _, again = fake.wait_message(is_kind("WA"), at)
                self.assertNotEqual(int_of(wa, "ri"), int_of(again, "ri"))
                return
            second.signal(signal.SIGKILL)
            second.popen.wait(timeout=LIMIT)
        self.fail("zprd did not restart within a second in 5 attempts")

    def test_restarted_neighbour_runs_the_handshake_again(self):
        fake = self.fake()
        zprd = self.zprd()
        mine = self.handshake(fake, 77)
        at = len(fake.received())
        # The neighbour comes back with a new instance.
        fake.send(self.rwest.addr(), "mtype=s:WA", "ri=i:88", f"di=i:{mine}")
        fake.wait_message(lambda m: is_kind("WA")(m) and int_of(m, "di") == 0, at)
        fake.send(self.rwest.addr(), "mtype=s:WA", "ri=i:88", "di=i:0")
        _, ws = fake.wait_message(is_kind("WS"), at)
        self.assertEqual(mine, int_of(ws, "ri"))
        zprd.wait_for(r"^Sending subscription to router at ", LIMIT)

    def test_malformed_control_messages(self):
        fake = self.fake()
        # Strangers on the IP router, one at a time (they share its port):
        # one names its west address, the other its east address while it
        # sends from the west one (no neighbour: the door drops it before
        # routing hears it).
        def on_ipr(net):
            return lambda: self.fake(self.ipr, f"stranger-{net.name}", net)
        zprd = self.zprd("-export", "E.>")
        mine = self.handshake(fake, 77)
        me = self.rwest.addr()
        cases = [
            (on_ipr(self.west), ["mtype=s:WA", "ri=i:5", "di=i:0"],
             f"zprd: route packet received from unknown host {self.ipr.addr(self.west)}"),
            (on_ipr(self.east), ["mtype=s:WA", "ri=i:5", "di=i:0"],
             f"dropping a packet from {self.ipr.addr(self.west)} that names "
             f"{self.ipr.addr(self.east)} as its source: a forgery, or "
             f"{self.ipr.addr(self.east)}'s packets reach this host from another address "
             "(address translation on the way, or a daemon that does not pin its source); "
             f"they must arrive from {self.ipr.addr(self.east)}"),
            (fake, ["mtype=s:WA", "di=i:0"],
             f"zprd: route message received without instance number from host {self.reast.addr()}"),
            (fake, ["mtype=s:WA", "ri=s:77", f"di=i:{mine}"],
             f"zprd: route message received without instance number from host {self.reast.addr()}"),
            (fake, ["mtype=s:WA", "ri=i:77"],
             "zprd: route alive message received without destination instance number from host "
             + self.reast.addr()),
            (fake, ["mtype=s:WS", "ri=i:77", "sub=j:E.a"],
             "zprd: route subscription message received without delivery address received from "
             "host " + self.reast.addr()),
            (fake, ["mtype=s:WS", "ri=i:77", "sub=j:E.a", f"ipaddr=a:{me}"],
             "zprd: route subscription received with myself as delivery address"),
        ]
        for sender, fields_, line in cases:
            stranger = None if isinstance(sender, Fake) else sender()
            (stranger or sender).send(me, *fields_)
            deadline = time.monotonic() + LIMIT
            while line not in self.errors(zprd) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(line + "\n", self.errors(zprd), fields_)
            if stranger:
                self.procs.remove(stranger)
                stranger.close()
        # None of them changed the peer: a matching alive still matches.
        fake.send(me, "mtype=s:WA", "ri=i:77", f"di=i:{mine}")
        zprd.wait_for(r"^Received alive from router at ", LIMIT)
        self.assertEqual(len(cases), len(self.errors(zprd).splitlines()))

    @staticmethod
    def errors(proc):
        with open(proc.err_path) as f:
            return f.read()

    def test_silent_neighbour_is_declared_dead_after_300_s(self):
        fake = self.fake()
        speed = 40  # 90 s pass in 2.25 s, 300 s in 7.5 s
        zprd = self.zprd(faketime=speed)
        mine = self.handshake(fake, 77)
        at = len(fake.received())
        start = time.monotonic()
        # No alive comes back: the periodic alives carry di 77 until the
        # peer is dead, then di 0.
        i, dead = fake.wait_message(lambda m: is_kind("WA")(m) and int_of(m, "di") == 0, at,
                                    timeout=LIMIT)
        elapsed = (time.monotonic() - start) * speed
        self.assertGreater(elapsed, 300 - 10)
        earlier = [m for m in fake.received()[at:i] if is_kind("WA")(m)]
        self.assertTrue(all(int_of(m, "di") == 77 for m in earlier))
        self.assertGreaterEqual(len(earlier), 2)
        self.assertEqual(mine, int_of(dead, "ri"))
        zprd.stop()

    def test_subscription_to_a_subject_not_exported_forwards_nothing(self):
        fake = self.fake()
        zprd = self.zprd("-export", "E.>")
        self.handshake(fake, 77)
        me, them = self.rwest.addr(), self.reast.addr()
        for subject in ("N.a", "E.a"):
            fake.send(me, "mtype=s:WS", "ri=i:77", f"sub=j:{subject}", f"ipaddr=a:{them}")
        zprd.wait_for(r":\[E\.a\]$", LIMIT)  # both subscriptions were handled
        raw = os.path.join(os.path.dirname(FAKE), "zplinkraw")
        self.rwest.run([raw, "--no-start", "--max-time", str(LIMIT), self.link,
                        f"init userid=p service={self.service} network=", "wait 1",
                        "data N.a no", "data E.a yes", "run 300"], timeout=LIMIT + 10)
        # Point-to-point in order: what N.a would bring comes before E.a.
        at, _ = fake.wait_message(lambda m: field(m, "sub") == (2, subj("E.a")))
        subjects = [field(m, "sub") for m in fake.received()[:at + 1]]
        self.assertNotIn((2, subj("N.a")), subjects)


def main():
    global ZPRD, FAKE
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZPRD, FAKE = sys.argv[1], sys.argv[2]
    netbed.run_tests(RouterBed, [sys.argv[0]] + sys.argv[3:])


if __name__ == "__main__":
    main()

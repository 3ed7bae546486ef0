"""Checks the several-hosts test bed itself: reachability, broadcast, own
host names, a router between two networks, the loss and duplication rules,
faketime, and that nothing is left behind, also when a test dies.

Exit status 77 (skipped) when not root or without network namespaces.
"""

import os
import secrets
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netbed  # noqa: E402

PROBE = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "udpprobe.py")]
PORT = 7611
COUNT = 2000


def leftovers(run_id):
    """Namespaces and /etc/netns directories of run_id that still exist."""
    names = os.listdir(netbed.NETNS_RUN) if os.path.isdir(netbed.NETNS_RUN) else []
    names += os.listdir(netbed.NETNS_ETC) if os.path.isdir(netbed.NETNS_ETC) else []
    return [n for n in names if n.startswith(run_id + "-")]


def received(proc):
    """(total, distinct) from a finished "udpprobe.py recv"."""
    proc.wait(timeout=30)
    words = proc.wait_for(r"received (\d+) distinct (\d+)", timeout=1).groups()
    return int(words[0]), int(words[1])


class ThreeHosts(unittest.TestCase):
    """One network, three hosts; each test starts without rules."""

    @classmethod
    def setUpClass(cls):
        cls.bed = netbed.Bed()
        cls.lan = cls.bed.network("lan")
        cls.hosts = [cls.bed.host(n) for n in ("alpha", "beta", "gamma")]

    @classmethod
    def tearDownClass(cls):
        cls.bed.close()

    def setUp(self):
        for h in self.hosts:
            h.clear_rules()

    def start_receiver(self, host, quiet=1.0):
        rx = host.spawn(PROBE + ["recv", str(PORT), str(quiet), "30"], name="recv")
        rx.wait_for("ready")
        return rx

    def blast(self, src, dst, count=COUNT):
        """Sends count datagrams from src to dst: what dst got, (total, distinct)."""
        rx = self.start_receiver(dst)
        src.run(PROBE + ["send", dst.addr(), str(PORT), str(count)], timeout=30)
        return received(rx)

    def test_hosts_reach_each_other(self):
        for src in self.hosts:
            for dst in self.hosts:
                if src is dst:
                    continue
                server = dst.spawn(PROBE + ["echo", str(PORT), "10"], name="echo")
                server.wait_for("ready")
                out = src.run(PROBE + ["ask", dst.addr(), str(PORT), "5"]).stdout
                self.assertIn(f"answer hello from {dst.addr()}", out)
                self.assertEqual(server.wait(), 0)

    def test_broadcast_reaches_every_other_host(self):
        alpha, beta, gamma = self.hosts
        self.assertEqual((alpha.broadcast(), alpha.host_id()), ("198.18.0.255", "C6120001"))
        rxs = [self.start_receiver(h) for h in (beta, gamma)]
        alpha.run(PROBE + ["send", alpha.broadcast(), str(PORT), "100"])
        for rx in rxs:
            self.assertEqual(received(rx), (100, 100))

    def test_host_names_resolve_to_own_address(self):
        names = set()
        for h in self.hosts:
            name = h.run(["hostname"]).stdout.strip()
            self.assertEqual(name, h.hostname)
            names.add(name)
            own = h.run([sys.executable, "-c", "import socket; print(socket.gethostbyname(socket.gethostname()))"])
            self.assertEqual(own.stdout.strip(), h.addr())
            for other in self.hosts:
                entry = h.run(["getent", "hosts", other.hostname]).stdout.split()
                self.assertEqual(entry[0], other.addr())
        self.assertEqual(len(names), 3)
        self.assertNotIn(os.uname().nodename, names)

    def test_loss_rule_drops_its_share(self):
        alpha, beta, _ = self.hosts
        beta.loss(30, port=PORT)
        total, distinct = self.blast(alpha, beta)
        dropped = beta.rule_count("loss")
        self.assertEqual(total + dropped, COUNT)
        self.assertEqual(distinct, total)
        # 30 % of 2000 is 600 with a standard deviation of about 20.
        self.assertAlmostEqual(dropped, 600, delta=120)

    def test_loss_rule_by_source_spares_others(self):
        alpha, beta, gamma = self.hosts
        beta.loss(100, port=PORT, src=gamma.addr())
        rx = self.start_receiver(beta)
        gamma.run(PROBE + ["send", beta.addr(), str(PORT), "50"])
        alpha.run(PROBE + ["send", beta.addr(), str(PORT), "50"])
        self.assertEqual(received(rx), (50, 50))  # alpha's only

    def test_dup_rule_duplicates_its_share(self):
        alpha, beta, _ = self.hosts
        alpha.dup(50, port=PORT)
        total, distinct = self.blast(alpha, beta)
        duplicated = alpha.rule_count("dup")
        self.assertEqual(distinct, COUNT)
        self.assertEqual(total, COUNT + duplicated)
        self.assertAlmostEqual(duplicated, 1000, delta=150)

    def test_faketime_speeds_up_timers(self):
        start = time.monotonic()
        out = self.hosts[0].run([sys.executable, "-c", "import time; t = time.monotonic(); "
                                 "time.sleep(20); print(round(time.monotonic() - t))"],
                                faketime=20, timeout=15)
        self.assertEqual(out.stdout.strip(), "20")
        self.assertLess(time.monotonic() - start, 10)


class Router(unittest.TestCase):
    def test_router_joins_two_networks(self):
        with netbed.Bed() as bed:
            east, west = bed.network("east"), bed.network("west")
            a, r, b = bed.host("a", [east]), bed.host("r", [east, west], forward=True), bed.host("b", [west])
            self.assertEqual((r.addr(east), r.addr(west), b.addr()), ("198.18.0.2", "198.18.1.1", "198.18.1.2"))
            bed.route(a, r)
            bed.route(b, r)
            server = b.spawn(PROBE + ["echo", str(PORT), "10"], name="echo")
            server.wait_for("ready")
            out = a.run(PROBE + ["ask", b.addr(), str(PORT), "5"]).stdout
            self.assertIn(f"answer hello from {b.addr()}", out)
            # A broadcast stays on its own network: the far receiver counts
            # until the marker that the router sends it after the broadcasts.
            rx = r.spawn(PROBE + ["recv", str(PORT + 1), "0.5", "30"], name="recv")
            rx.wait_for("ready")
            far = b.spawn(PROBE + ["recv", str(PORT + 1), "30", "30"], name="recv")
            far.wait_for("ready")
            a.run(PROBE + ["send", east.broadcast, str(PORT + 1), "20"], timeout=30)
            self.assertEqual(received(rx), (20, 20))
            r.run(PROBE + ["mark", b.addr(), str(PORT + 1)])
            self.assertEqual(received(far), (0, 0))
            self.assertTrue(far.wait_for("marked", timeout=1), "the marker never came")


CHILD = """
import os, sys, time
sys.path.insert(0, {here!r})
import netbed
bed = netbed.Bed()
h = bed.host("alpha")
p = h.spawn(["sleep", "300"])
print(bed.run_id, p.popen.pid, bed.logdir, flush=True)
if sys.argv[1] == "raise":
    with bed:
        raise RuntimeError("test failed")
time.sleep(60)
"""


class Cleanup(unittest.TestCase):
    def child(self, how):
        here = os.path.dirname(os.path.abspath(__file__))
        child = subprocess.Popen([sys.executable, "-c", CHILD.format(here=here), how],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        run_id, pid, logdir = child.stdout.readline().split()
        child.stdout.close()
        return child, run_id, int(pid), logdir

    def assert_gone(self, run_id, pid, logdir, within):
        deadline = time.monotonic() + within
        while ((leftovers(run_id) or os.path.exists(f"/proc/{pid}") or os.path.exists(logdir))
               and time.monotonic() < deadline):
            time.sleep(0.1)
        self.assertEqual(leftovers(run_id), [])
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "a program of the bed still runs")
        self.assertFalse(os.path.exists(logdir), "the logs are still there")

    def test_close_leaves_nothing(self):
        bed = netbed.Bed()
        bed.host("alpha")
        proc = bed.host("beta").spawn(["sleep", "300"])
        self.assertEqual(len(leftovers(bed.run_id)), 5)  # switch, 2 hosts, 2 /etc/netns
        bed.close()
        self.assertEqual(leftovers(bed.run_id), [])
        self.assertFalse(proc.running())
        self.assertFalse(os.path.exists(bed.logdir))

    def test_failed_test_leaves_nothing(self):
        child, run_id, pid, logdir = self.child("raise")
        child.wait(timeout=20)
        self.assertNotEqual(child.returncode, 0)
        self.assert_gone(run_id, pid, logdir, within=1)

    def test_killed_test_leaves_nothing(self):
        child, run_id, pid, logdir = self.child("sleep")
        self.assertTrue(leftovers(run_id))
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=5)
        self.assert_gone(run_id, pid, logdir, within=15)

    def test_sweep_removes_dead_runs_only(self):
        live = netbed.Bed()
        gone = subprocess.Popen(["true"])
        gone.wait(timeout=5)
        dead = f"{netbed.PREFIX}-{gone.pid}-{secrets.token_hex(3)}"
        subprocess.run(["ip", "netns", "add", dead + "-alpha"], check=True, timeout=10)
        try:
            netbed.sweep()  # a bed starting in parallel may sweep it first
            self.assertEqual(leftovers(dead), [])
            self.assertEqual(len(leftovers(live.run_id)), 1)
        finally:
            live.close()


if __name__ == "__main__":
    ok, why = netbed.available()
    if not ok:
        print(f"skipped: {why}")
        sys.exit(netbed.SKIP)
    unittest.main()

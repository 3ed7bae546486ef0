#!/usr/bin/env python3
"""Clients that send before, or without, running any event loop, against a
real zpd on this host.

  test_noloop.py <noloop_client> <zpd> <case>

The programs are noloop_client's modes (see its opening comment); one
daemon per run, on a port and with a UDP service of the run's own.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import exampletest as ex  # noqa: E402

CLIENT = None  # set by main()
ZPD = None


class NoLoop(unittest.TestCase):
    def setUp(self):
        self.runner = ex.Runner()
        self.daemon = ex.Daemon(ex.Programs(None, ZPD), self.runner)
        self.service = str(ex.UdpService())
        self.subject = f"NOLOOP{os.getpid()}.{self._testMethodName}"

    def tearDown(self):
        self.daemon.stop()
        self.runner.close()

    def client(self, *args):
        return self.runner.start(CLIENT, [args[0], self.daemon.spec, self.service, self.subject]
                                 + [str(a) for a in args[1:]], name="noloop_client")

    @staticmethod
    def stamped(proc, word):
        """(text, ms) of each line "<word> <text> <ms>" proc printed."""
        return [(m.group(1), int(m.group(2)))
                for m in re.finditer(rf"^{word} (\S+) (\d+)$", proc.output(), re.M)]

    def test_each_send_arrives_at_once_without_a_loop_or_term(self):
        count, interval_ms = 3, 1000
        listener = self.client("listen", count, 10)
        listener.wait_for("^ready$")
        sender = self.client("paced", count, interval_ms)
        self.assertEqual(0, sender.wait(count * interval_ms / 1000 + 10), sender.describe())
        self.assertEqual(0, listener.wait(5), listener.describe())
        sent, got = self.stamped(sender, "sent"), self.stamped(listener, "got")
        self.assertEqual([f"m{i}" for i in range(count)], [text for text, _ in sent])
        self.assertEqual([text for text, _ in sent], [text for text, _ in got])
        for (text, at), (_, arrived) in zip(sent, got):
            self.assertLess(arrived - at, 500, f"{text} arrived {arrived - at} ms after its send")

    def test_listen_on_one_session_then_send_on_another_before_any_loop(self):
        count = 3
        for run in range(5):
            proc = self.client("cross", count)
            self.assertEqual(0, proc.wait(10), proc.describe())
            self.assertEqual([f"m{i}" for i in range(count)],
                             [text for text, _ in self.stamped(proc, "got")], f"run {run}")

    def test_sending_flat_out_without_a_loop_stays_small(self):
        seconds, limit_kib = 2, 64 * 1024
        proc = self.client("flood", seconds)
        self.assertEqual(0, proc.wait(seconds + 15), proc.describe())
        m = re.search(r"^sent (\d+) maxrss (\d+)$", proc.output(), re.M)
        self.assertIsNotNone(m, proc.describe())
        self.assertGreater(int(m.group(1)), 0)
        self.assertLess(int(m.group(2)), limit_kib, "resident KiB after sending flat out")


def main():
    global CLIENT, ZPD
    CLIENT, ZPD, case = sys.argv[1:4]
    suite = unittest.TestSuite([NoLoop(f"test_{case}")])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

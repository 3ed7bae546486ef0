#!/usr/bin/env python3
"""Clients that send before, or without, running any event loop, against a
real zpd on this host.

  test_noloop.py <noloop_client> <zpd> <case>

The programs are noloop_client's modes (see its opening comment); one
daemon per run, on a port and with a UDP service of the run's own.
"""

import os
import re
import shutil
import signal
import sys
import time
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
        # The listen leaves as it is made; the pause lets the daemon read it
        # first. (Records that reach two of its sockets within microseconds
        # are read in its own order, whatever the order of the calls.)
        count, pause_ms = 3, 200
        for run in range(3):
            proc = self.client("cross", count, pause_ms)
            self.assertEqual(0, proc.wait(10), proc.describe())
            self.assertEqual([f"m{i}" for i in range(count)],
                             [text for text, _ in self.stamped(proc, "got")], f"run {run}")

    def test_what_waits_at_exit_leaves_without_term(self):
        # The daemon is stopped while the program sends from a callback of
        # its loop, so its messages wait in the program when it calls exit
        # there; the daemon goes on 0.5 s into the program's exit.
        count, size = 60, 30000
        listener = self.client("listen", count, 20)
        listener.wait_for("^ready$")
        sender = self.client("loopburst", count, size)
        sender.wait_for("^connected$")
        self.daemon.proc.signal(signal.SIGSTOP)
        try:
            sender.wait_for(r"^sent \d+ waiting [1-9]")
            time.sleep(0.5)
        finally:
            self.daemon.proc.signal(signal.SIGCONT)
        self.assertEqual(0, sender.wait(10), sender.describe())
        self.assertEqual(0, listener.wait(20), listener.describe())
        got = [m.group(1) for m in re.finditer(r"^got (b\d+)\.* \d+$", listener.output(), re.M)]
        self.assertEqual([f"b{i}" for i in range(count)], got)

    def test_a_big_message_leaves_at_once_without_a_loop(self):
        # 40,000 bytes go in two records; the sender sleeps 3 s between two
        # of them, and nothing but the send itself can move them.
        count, interval_ms, size = 2, 3000, 40000
        listener = self.client("listen", count, 15)
        listener.wait_for("^ready$")
        sender = self.client("paced", count, interval_ms, size)
        self.assertEqual(0, sender.wait(15), sender.describe())
        self.assertEqual(0, listener.wait(5), listener.describe())
        sent = self.stamped(sender, "sent")
        got = [(m.group(1), int(m.group(2)))
               for m in re.finditer(r"^got (m\d+)\.* (\d+)$", listener.output(), re.M)]
        self.assertEqual([text for text, _ in sent], [text for text, _ in got])
        for (text, at), (_, arrived) in zip(sent, got):
            self.assertLess(arrived - at, 500, f"{text} arrived {arrived - at} ms after its send")

    def test_the_tail_of_a_burst_leaves_while_the_sender_sleeps(self):
        count, size, pause_ms = 3000, 1000, 3000
        listener = self.client("listen", count, 20)
        listener.wait_for("^ready$")
        sender = self.client("burst", count, size, pause_ms)
        m = sender.wait_for(r"^sent \d+ waiting (\d+) (\d+)$")
        self.assertEqual("0", m.group(1), "messages left waiting without a loop")
        self.assertEqual(0, listener.wait(10), listener.describe())
        stamps = [int(m.group(2)) for m in re.finditer(r"^got (b\d+)\.* (\d+)$",
                                                        listener.output(), re.M)]
        self.assertEqual(count, len(stamps))
        self.assertLess(max(stamps) - int(m.group(2)), 500, "the last arrived late")
        self.assertEqual(0, sender.wait(pause_ms / 1000 + 10), sender.describe())

    def test_a_send_after_the_daemon_is_killed_gives_not_connected(self):
        self.send_while_the_daemon_goes(signal.SIGKILL)

    def test_a_send_waiting_when_the_daemon_ends_gives_not_connected(self):
        # Ended by its signal, the daemon's exit reads nothing more from its
        # clients either.
        self.send_while_the_daemon_goes(signal.SIGTERM, signal.SIGCONT)

    def send_while_the_daemon_goes(self, *signals):
        # The daemon stops reading: the program, which runs no loop, waits
        # inside a send for room; the daemon goes meanwhile.
        sender = self.client("untilgone", 30000)
        sender.wait_for("^connected$")
        self.daemon.proc.signal(signal.SIGSTOP)
        deadline = time.monotonic() + 10
        last = None
        while time.monotonic() < deadline:  # until no send ends for 0.3 s
            now = len(re.findall("^sending", sender.output(), re.M))
            if now == last:
                break
            last = now
            time.sleep(0.3)
        self.assertIsNone(re.search("^failed", sender.output(), re.M), sender.describe())
        waiting = re.findall(r"^sending (\d+)", sender.output(), re.M)[-1]
        for each in signals:
            self.daemon.proc.signal(each)
        killed = time.monotonic()
        failed = sender.wait_for(r"^failed (\d+) (\d+)$", 5)
        self.assertEqual("22", failed.group(1))  # ZP_NOT_CONNECTED
        # ... from the send that was waiting, not one send later.
        self.assertEqual(waiting, re.findall(r"^sending (\d+)", sender.output(), re.M)[-1])
        self.assertLess(int(failed.group(2)) - killed * 1000, 1000)
        then = sender.wait_for(r"^then (\d+) (\d+)$", 5)
        self.assertEqual("22", then.group(1))
        self.assertLess(int(then.group(2)) - int(failed.group(2)), 100)
        self.assertEqual(0, sender.wait(5), sender.describe())

    def test_a_forked_child_that_exits_leaves_the_link_to_its_parent(self):
        listener = self.client("listen", 2, 10)
        listener.wait_for("^ready$")
        sender = self.client("fork")
        self.assertEqual(0, sender.wait(10), sender.describe())
        self.assertEqual(0, listener.wait(5), listener.describe())
        self.assertEqual(["f0", "f1"], [text for text, _ in self.stamped(listener, "got")])

    def test_a_forked_child_that_exits_with_bytes_unacknowledged_leaves_the_link_alone(self):
        # The daemon stops, so the shared socket holds bytes it has not
        # acknowledged when the child exits: the parent's link must not be
        # ended by that exit.
        listener = self.client("quiet", 30, 2000)
        listener.wait_for("^ready$")
        sender = self.client("forkstalled", 10000)
        sender.wait_for("^connected$")
        self.daemon.proc.signal(signal.SIGSTOP)
        try:
            sent = int(sender.wait_for(r"^forked (\d+)$", 15).group(1))
        finally:
            self.daemon.proc.signal(signal.SIGCONT)
        self.assertEqual(0, sender.wait(15), sender.describe())
        self.assertEqual(0, listener.wait(35), listener.describe())
        got = [m.group(1) for m in re.finditer(r"^got (\w+)\.* \d+$", listener.output(), re.M)]
        self.assertEqual([f"f{i}" for i in range(sent)] + ["end"], got)

    def test_an_idle_program_exits_at_once_against_a_stalled_daemon(self):
        # Everything it sent was read long before the daemon stopped:
        # nothing is on its way, nothing to wait for.
        sender = self.client("idle", 500)
        sender.wait_for("^idle$")
        time.sleep(0.2)
        self.daemon.proc.signal(signal.SIGSTOP)
        try:
            m = sender.wait_for(r"^exiting (\d+)$", 5)
            self.assertEqual(0, sender.wait(10), sender.describe())
            ended = time.monotonic() * 1000
        finally:
            self.daemon.proc.signal(signal.SIGCONT)
        self.assertLess(ended - int(m.group(1)), 1000, "exit waited for the stalled daemon")

    def test_at_exit_a_stalled_daemon_holds_up_no_other(self):
        # Both sessions have messages waiting when the program exits; the
        # one whose daemon stopped comes first in the link table.
        count, size = 60, 30000
        stalled = ex.Daemon(ex.Programs(None, ZPD), self.runner)
        try:
            listener = self.client("listen", count, 20)
            listener.wait_for("^ready$")
            sender = self.client("twoexit", count, size, stalled.spec, str(ex.UdpService()))
            sender.wait_for("^connected$")
            stalled.proc.signal(signal.SIGSTOP)
            self.assertEqual(0, sender.wait(15), sender.describe())
            self.assertEqual(0, listener.wait(10), listener.describe())
            got = [m.group(1) for m in re.finditer(r"^got (t\d+)\.* \d+$", listener.output(), re.M)]
            self.assertEqual([f"t{i}" for i in range(count)], got)
        finally:
            stalled.proc.signal(signal.SIGCONT)
            stalled.stop()

    def test_sending_flat_out_without_a_loop_stays_small(self):
        seconds, limit_kib = 2, 64 * 1024
        proc = self.client("flood", seconds)
        self.assertEqual(0, proc.wait(seconds + 15), proc.describe())
        m = re.search(r"^sent (\d+) maxrss (\d+)$", proc.output(), re.M)
        self.assertIsNotNone(m, proc.describe())
        self.assertGreater(int(m.group(1)), 0)
        self.assertLess(int(m.group(2)), limit_kib, "resident KiB after sending flat out")

    def test_a_send_from_an_exit_handler_after_the_librarys_gives_not_connected(self):
        # The library ended and freed its links before the handler runs: under
        # valgrind (where it is installed) a read of them is an error too.
        listener = self.client("listen", 2, 3)  # x0, and nothing else within 3 s
        listener.wait_for("^ready$")
        args = ["exitsend", self.daemon.spec, self.service, self.subject]
        memcheck = shutil.which("valgrind")
        if memcheck:
            sender = self.runner.start(memcheck, ["-q", "--error-exitcode=9", CLIENT] + args,
                                       name="noloop_client")
        else:
            sender = self.client(*args[:1])
        self.assertEqual(0, sender.wait(60), sender.describe())
        m = re.search(r"^exit send (\d+) again (\d+) term (\d+)$", sender.output(), re.M)
        self.assertIsNotNone(m, sender.describe())
        self.assertEqual(("22", "22", "0"), m.groups())  # ZP_NOT_CONNECTED twice, ZP_OK
        # The daemon was not lost: the exit is no disconnection.
        self.assertNotIn("DISCONNECTED", sender.errors())
        self.assertEqual(0, listener.wait(5), listener.describe())
        self.assertEqual(["x0"], [text for text, _ in self.stamped(listener, "got")])

    def test_what_the_kernel_holds_arrives_after_an_exit_against_a_stalled_daemon(self):
        # The daemon stops; the program, with input it never read, sends
        # until a send is refused and exits; its exit gives up after 5 s and
        # the daemon goes on later. Every message the kernel took arrives;
        # only the last accepted one may be cut (the rest of it was still in
        # the program when it ended).
        size = 10000
        listener = self.client("quiet", 40, 3000)
        listener.wait_for("^ready$")
        sender = self.client("stalledexit", size)
        sender.wait_for("^connected$")
        self.daemon.proc.signal(signal.SIGSTOP)
        try:
            accepted = int(sender.wait_for(r"^accepted (\d+)$", 15).group(1))
            self.assertEqual(0, sender.wait(15), sender.describe())
            time.sleep(1)
        finally:
            self.daemon.proc.signal(signal.SIGCONT)
        self.assertEqual(0, listener.wait(45), listener.describe())
        got = [m.group(1) for m in re.finditer(r"^got (s\d+)\.* \d+$", listener.output(), re.M)]
        self.assertGreater(accepted, 0)
        self.assertIn(len(got), (accepted - 1, accepted), f"{accepted} accepted")
        self.assertEqual([f"s{i}" for i in range(len(got))], got)

    def test_a_loop_against_a_stalled_daemon_is_bounded(self):
        # The daemon stops; the program sends 10 kB messages from a callback
        # of its loop for 3 s: at most 2000 wait, the rest are refused.
        seconds, size, most_waiting, limit_kib = 3, 10000, 2000, 64 * 1024
        sender = self.client("loopflood", seconds, size)
        sender.wait_for("^connected$")
        self.daemon.proc.signal(signal.SIGSTOP)
        try:
            m = sender.wait_for(r"^taken (\d+) refused (\d+) code (\d+) waiting (\d+) errors (\d+) "
                                r"maxrss (\d+)$", seconds + 15)
            late = sender.wait_for(r"^listen (\d+) waiting (\d+)$", 5)
            self.assertEqual(0, sender.wait(5), sender.describe())
        finally:
            self.daemon.proc.signal(signal.SIGCONT)
        taken, refused, code, waiting, errors, rss = (int(g) for g in m.groups())
        # The library's own messages are not refused: a listen still goes.
        self.assertEqual("0", late.group(1))
        self.assertGreater(int(late.group(2)), waiting, "the listen was refused")
        self.assertGreater(refused, 0, "nothing refused: the queue has no bound")
        self.assertEqual(20, code)  # ZP_ALLOC_FAILED
        self.assertLessEqual(waiting, most_waiting)
        self.assertGreaterEqual(errors, 1, "no CLIENT.FASTPRODUCER advisory of class ERROR")
        self.assertLess(rss, limit_kib, "resident KiB")


def main():
    global CLIENT, ZPD
    CLIENT, ZPD, case = sys.argv[1:4]
    suite = unittest.TestSuite([NoLoop(f"test_{case}")])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

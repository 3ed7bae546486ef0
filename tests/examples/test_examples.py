#!/usr/bin/env python3
"""The ten example programs as processes against a real zpd on this host.

  test_examples.py <dir of the test builds> <zpd>

Each program's output is compared line for line with what it must print.
One daemon serves the whole run, on a free port with a UDP service of the
run's own; subjects carry the run's process id so nothing else can match.
"""

import os
import re
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exampletest as ex  # noqa: E402

SKIP = 77
INBOX = r"_INBOX\.[0-9A-F]{8}\.\d+\.-?\d+\.[0-9A-F]+\.\d+"
PROGRAMS = None  # set by main()


class OneHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = ex.UdpService()
        cls.runner = ex.Runner()
        cls.daemon = ex.Daemon(PROGRAMS, cls.runner)
        cls.runner.env = {"ZPTEST_LINK": cls.daemon.spec, "ZPTEST_SERVICE": str(cls.service)}
        cls.tag = f"T{os.getpid()}"

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.runner.close()

    # helpers

    def subject(self, name):
        """A subject of this run only."""
        return f"{self.tag}.{name}"

    def start(self, program, *args, **kw):
        return self.runner.start(PROGRAMS.path(program), args, **kw)

    def run_program(self, program, *args, **kw):
        return self.runner.run(PROGRAMS.path(program), args, **kw)

    def listener(self, program, *subjects, expect=r'"{marker}"\n'):
        """Starts a listener on subjects plus a sync subject (last) and
        waits until its listens are in place. (proc, offset of what follows
        the sync in its output)."""
        sync_subject = self.subject("SYNC")
        proc = self.start(program, *subjects, sync_subject)
        return proc, self.sync(proc, sync_subject, expect)

    def sync(self, proc, subject, expect=r'"{marker}"\n', env=None):
        return ex.sync(self.runner, PROGRAMS.path("zpsend"), proc, subject, expect=expect, env=env)

    def send(self, *args, env=None):
        status, out, err = self.run_program("zpsend", *args, env=env)
        self.assertEqual((0, "", ""), (status, out, err))

    def wait_lines(self, proc, offset, count, timeout=10):
        """The first count lines that proc prints after offset."""
        lines = []

        def enough():
            lines[:] = proc.output()[offset:].splitlines()
            return len(lines) >= count

        ex.wait_until(enough, timeout, proc.describe)
        return lines[:count]

    def interrupt(self, proc, stderr_line):
        """SIGINT ends the listener through its event manager: it says so
        on standard error and exits 0."""
        proc.signal(signal.SIGINT)
        self.assertEqual(0, proc.wait(10), proc.describe())
        self.assertIn(stderr_line, proc.errors().splitlines())

    # zpsend, zplisten

    def test_zplisten_prints_each_string_zpsend_sends_in_order(self):
        ab, wild = self.subject("A.B"), self.subject("*.B")
        proc, at = self.listener("zplisten", ab)
        self.send(ab, "one", "two", "three words")
        self.assertEqual([f'received: subject={ab}, reply=<none>, message="one"',
                          f'received: subject={ab}, reply=<none>, message="two"',
                          f'received: subject={ab}, reply=<none>, message="three words"'],
                         self.wait_lines(proc, at, 3))
        self.interrupt(proc, "Received signal, terminating.")

        # A wildcard listen names the message's own subject.
        proc, at = self.listener("zplisten", wild)
        self.send(self.subject("X.B"), "wild")
        self.assertEqual([f'received: subject={self.subject("X.B")}, reply=<none>, message="wild"'],
                         self.wait_lines(proc, at, 1))

    def test_zplisten_without_subject_listens_on_an_inbox(self):
        proc = self.start("zplisten")
        inbox = proc.wait_for(rf'^zplisten: listening to "({INBOX})"$', stream="err").group(1)
        at = self.sync(proc, inbox)
        self.send(inbox, "to the inbox")
        self.assertEqual([f'received: subject={inbox}, reply=<none>, message="to the inbox"'],
                         self.wait_lines(proc, at, 1))
        self.interrupt(proc, "Received signal, terminating.")

    def test_zpsendmsg_message_as_zplisten_prints_it(self):
        subject = self.subject("MSG")
        proc, at = self.listener("zplisten", subject)
        self.assertEqual((0, "", ""), self.run_program("zpsendmsg", subject))
        self.assertEqual([f'received: subject={subject}, reply=<none>, message='
                          '{ Soccer="Hi there!" Football=-6 Basketball=8.125 Baseball="bat" '
                          'Ice_Hockey=94 Swimming=-195.667 Rowing=[13 opaque bytes] Field_Hockey=True '
                          'Rowing="Note: same field can occur more than once in a msg!" Decathlon=4660}'],
                         self.wait_lines(proc, at, 1))

    # zprpcserver, zprpcclient

    def test_zprpcserver_answers_1000_1001_1002(self):
        service = self.subject("RPC")
        server = self.start("zprpcserver", service)
        # Requests without a reply subject are printed and use no number.
        at = self.sync(server, service, expect=r'reply=<none>, message="{marker}"\n')
        self.assertIn(f'zprpcserver: listening to "{service}"', server.errors().splitlines())
        for number in (1000, 1001, 1002):
            status, out, err = self.run_program("zprpcclient", service)
            self.assertEqual((0, ""), (status, err))
            m = re.fullmatch(rf'reply: subject=({INBOX}), reply=<none>, '
                             rf'message="This is answer number {number}\n"\n', out)
            self.assertTrue(m, out)
        lines = self.wait_lines(server, at, 3)
        for line in lines:
            self.assertRegex(line, rf'^rpc: subject={re.escape(service)}, reply={INBOX}, '
                                   r'message="This is a question"$')

    def test_zprpcserver_without_argument_listens_on_an_inbox(self):
        server = self.start("zprpcserver")
        inbox = server.wait_for(rf'^zprpcserver: listening to "({INBOX})"$', stream="err").group(1)
        at = self.sync(server, inbox, expect=r'reply=<none>, message="{marker}"\n')
        status, out, err = self.run_program("zprpcclient", inbox)
        self.assertEqual((0, ""), (status, err))
        self.assertRegex(out, r'message="This is answer number 1000\n"\n$')
        self.assertEqual(1, len(self.wait_lines(server, at, 1)))

    # zpadvsend, zpadvlisten

    ADVISORY_END = "\n------------------------------------\n"

    def test_zpadvsend_and_zpadvlisten(self):
        listens = ["_ZP.WARN.advTutorial.>", "_ZP.ERROR.MyApp.>", self.subject("ADV")]
        proc, at = self.listener("zpadvlisten", *listens, expect=r'"{marker}"')
        cases = [
            ([], "<default>", "WARN", "advTutorial", "ERR_TEST.IGNORE",
             "This is a test of the emergency broadcast system!"),
            (["NULL", "ERROR", "MyApp", "BAD_DOG.SPOT"], "<default>", "ERROR", "MyApp", "BAD_DOG.SPOT",
             "This is a test of the emergency broadcast system!"),
            ([self.subject("ADV"), "X"], self.subject("ADV"), "WARN", "advTutorial", "ERR_TEST.IGNORE",
             "This is a test of the emergency broadcast system!"),
            ([self.subject("ADV"), "INFO", "Mine", "DISK.FULL", "The disk is full."], self.subject("ADV"),
             "INFO", "Mine", "DISK.FULL", "The disk is full."),
        ]
        expected = ""
        for args, dest, cls, source, name, desc in cases:
            with self.subTest(args=args):
                status, out, err = self.run_program("zpadvsend", *args)
                self.assertEqual((0, ""), (status, err))
                self.assertEqual(f"Sending to [{dest}]:\n Advise class [{cls}]\n Advise source [{source}]\n"
                                 f" Advise name [{name}]\n Advise description [{desc}]\n\n\n", out)
                expected += ("\nZEPHYL ADVISORY MESSAGE ARRIVED:\n"
                             f"  Advisory class  [{cls}]\n  Advisory source [{source}]\n"
                             f"  Advisory name   [{name}]\n  Description   [{desc}]\n" + self.ADVISORY_END)
                ex.wait_until(lambda: proc.output()[at:].count(self.ADVISORY_END)
                              >= expected.count(self.ADVISORY_END), 10, proc.describe)
        self.assertEqual(expected, proc.output()[at:])

    def test_zpadvlisten_reports_what_is_not_an_advisory(self):
        subject = self.subject("NOTADV")
        proc, at = self.listener("zpadvlisten", subject, expect=r'"{marker}"')
        self.send(subject, "plain text")
        ex.wait_until(lambda: proc.output()[at:].endswith('"plain text"'), 10, proc.describe)
        self.assertEqual('\nZEPHYL ADVISORY MESSAGE ARRIVED:\n'
                         'Error: Initialization failed in zpadv_Get. ZP Message contents:\n"plain text"',
                         proc.output()[at:])

    def test_zpadvsend_refusals(self):
        status, out, err = self.run_program("zpadvsend", "NULL", "WARN", "SYSTEM", "X")
        self.assertEqual((1, ""), (status, out))
        self.assertEqual("zpadvsend: Error: An invalid argument was encountered in creating advise message\n",
                         err)
        status, out, err = self.run_program("zpadvsend", "_ZP.WARN.SYSTEM.X")
        self.assertEqual(0, status)
        self.assertEqual('zpadvsend: Error The name provided is not valid in sending advise message to '
                         '"_ZP.WARN.SYSTEM.X"\n', err)

    # zpportlisten

    def test_zpportlisten_with_two_sessions(self):
        s1, s2 = ex.UdpService(), ex.UdpService()
        ab, cd, sync = self.subject("A.B"), self.subject("C.D"), self.subject("SYNC")
        proc = self.start("zpportlisten", "-port", str(s1), ab, "-port", str(s2), "inbox", cd, sync)
        # Each session is on its own network session: a sender reaches
        # the listens of the one it publishes on.
        on1, on2 = {"ZPTEST_SERVICE": str(s1)}, {"ZPTEST_SERVICE": str(s2)}
        at = self.sync(proc, sync, env=on2)
        head = proc.output()[:at].splitlines()
        self.assertEqual([f"Initialized session on port {s1} network default",
                          f"Listening to {ab} on port {s1}",
                          f"Initialized session on port {s2} network default",
                          f"Listening to inbox on port {s2}"], head[:4])
        self.assertRegex(head[4], rf"^Inbox name is {INBOX}$")
        self.assertEqual([f"Listening to {cd} on port {s2}", f"Listening to {sync} on port {s2}"],
                         head[5:7])
        self.send(cd, "on C.D", env=on2)
        self.send(ab, "on A.B", env=on1)
        self.assertEqual([f'received on port {s2}: subject={cd}, reply=<none>, message="on C.D"',
                          f'received on port {s1}: subject={ab}, reply=<none>, message="on A.B"'],
                         self.wait_lines(proc, at, 2))
        self.interrupt(proc, "Received signal 2, terminating the program.")

    def test_zpportlisten_network_applies_to_every_later_port(self):
        s1, s2 = ex.UdpService(), ex.UdpService()
        # This host's name is a network the daemon finds (its address).
        net = socket.gethostname()
        x, y = self.subject("X"), self.subject("Y")
        proc = self.start("zpportlisten", "-network", net, "-port", str(s1), x, "-port", str(s2), y)
        at = self.sync(proc, y, env={"ZPTEST_SERVICE": str(s2)})
        self.assertEqual([f"Initialized session on port {s1} network {net}", f"Listening to {x} on port {s1}",
                          f"Initialized session on port {s2} network {net}", f"Listening to {y} on port {s2}"],
                         proc.output()[:at].splitlines()[:4])
        self.send(x, "on X", env={"ZPTEST_SERVICE": str(s1)})
        self.assertEqual([f'received on port {s1}: subject={x}, reply=<none>, message="on X"'],
                         self.wait_lines(proc, at, 1))
        self.interrupt(proc, "Received signal 2, terminating the program.")
        # A network the daemon does not know refuses the session.
        status, out, err = self.run_program("zpportlisten", "-network", "N1", "-port", str(s1), x)
        self.assertEqual((2, ""), (status, out))
        self.assertEqual("Error in zpportlisten: Requested network was not found (Initialization failed) "
                         f"for port {s1},\n", err)

    def test_zpportlisten_takes_ten_ports_at_most(self):
        s = str(self.service)
        sync = self.subject("SYNC")
        args = ["-port", s] * 10 + [sync, "-port", s, "never.listened"]
        proc = self.start("zpportlisten", *args)
        proc.wait_for(re.escape(f"Listening to {sync} on port {s}"))
        self.sync(proc, sync)
        self.assertEqual(10, proc.output().count("Initialized session on port"))
        self.assertNotIn("never.listened", proc.output())
        self.assertIn("zpportlisten: too many -port specifiers, 10 is max.", proc.errors().splitlines())
        self.interrupt(proc, "Received signal 2, terminating the program.")

    def test_zpportlisten_refusals(self):
        usage = ("Usage: zpportlisten -port <nnn> subj...\n          -port <mmm> subj...\n"
                 " with at most 10 -port specifications.\n")
        s = str(self.service)
        cases = [
            (["-port", s], "Not enough arguments."),
            (["A.B", "-port", s], "A subject comes before the first -port."),
            (["-network", "lo", "-port"], "-port needs a service."),
            (["-port", s, "-network"], "-network needs a network."),
            (["-network", "a", "-network", "b"], "No -port given."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = self.run_program("zpportlisten", *args)
                self.assertEqual(1, status)
                self.assertEqual(f"Error zpportlisten: {message}\n" + usage, err)
                self.assertNotIn("Listening", out)
        # A session the daemon refuses: status 2 and the reason.
        status, out, err = self.run_program("zpportlisten", "-port", "x", "A.B", "C.D")
        self.assertEqual((2, ""), (status, out))
        self.assertEqual("Error in zpportlisten: Requested service was not found (Initialization failed) "
                         "for port x,\n", err)

    # zphellosend, zphellolisten

    def test_zphellosend_and_zphellolisten(self):
        proc = self.start("zphellolisten")
        at = self.sync_hello(proc)
        self.assertEqual((0, "", ""), self.run_program("zphellosend"))
        self.assertEqual(['received message: "Hello World!"'], self.wait_lines(proc, at, 1))

    def sync_hello(self, proc):
        # zphellolisten hears HI.World only: markers go there.
        return ex.sync(self.runner, PROGRAMS.path("zpsend"), proc, "HI.World",
                       expect=r'received message: "{marker}"\n')

    # command lines and failures

    def test_usage_texts(self):
        cases = [
            ("zpsend", [], "usage: zpsend <subject> <messages ... >\n"),
            ("zpsend", ["A.B"], "usage: zpsend <subject> <messages ... >\n"),
            ("zpsendmsg", [], "usage: zpsendmsg <subject>\n"),
            ("zprpcclient", [], "usage: zprpcclient <service-name>\n"),
            ("zprpcserver", ["S" * 200],
             "zprpcserver: service name of 200 characters or more\nusage: zprpcserver [<service-name>]\n"),
        ]
        for program, args, err in cases:
            with self.subTest(program=program, args=args):
                self.assertEqual((1, "", err), self.run_program(program, *args))

    def test_zpadvsend_help(self):
        status, out, err = self.run_program("zpadvsend", "-help")
        self.assertEqual((0, ""), (status, out))
        lines = err.split("\n")
        self.assertEqual(["Usage:", "zpadvsend           Use all hardwired defaults.", "",
                          "zpadvsend <zp_Name>  Destination is specified but message is a dummy.", "",
                          "zpadvsend <zp_Name> <advClass> <advSource> <advName>", "",
                          "        <advClass> = ERROR | WARN | INFO", "",
                          "        <advSource> != SYSTEM", "",
                          "        <advName> = advise name, e.g. BAD_DOG.SPOT", "",
                          "zpadvsend <zp_Name> <advClass> <advSource> <advName> <advDesc>>", "",
                          "        <advDesc> = human readable string."], lines[:16])
        self.assertRegex(lines[16], r'^          E\.g\. ".+"$')
        self.assertEqual(["", ""], lines[17:])
        self.assertEqual(self.run_program("zpadvsend", "-h"), (status, out, err))

    def test_failed_sends_are_reported_and_not_fatal(self):
        bad = "A..B"
        text = "The specified subject is not valid"
        self.assertEqual((0, "", f'zpsend: {text} in sending "one" to "{bad}"\n'
                                 f'zpsend: {text} in sending "two" to "{bad}"\n'),
                         self.run_program("zpsend", bad, "one", "two"))
        self.assertEqual((0, "", f"zpsendmsg: error {text} in sending msg to [{bad}]\n"),
                         self.run_program("zpsendmsg", bad))
        # No reply can come to a request that was not sent: the client ends.
        self.assertEqual((0, "", f'zprpcclient: error 21 sending to "{bad}"\n'),
                         self.run_program("zprpcclient", bad))

    def test_failed_listens(self):
        bad = "A..B"
        proc = self.start("zplisten", bad)
        proc.wait_for(re.escape(f'zplisten: error The specified subject is not valid listening to "{bad}"'),
                      stream="err")
        self.assertTrue(proc.running())  # goes on to its loop
        self.interrupt(proc, "Received signal, terminating.")
        status, out, err = self.run_program("zprpcserver", bad)
        self.assertEqual((1, "", f'zprpcserver: error 21 listening to "{bad}"\n'), (status, out, err))

    def test_no_daemon_fails_every_session(self):
        # A port where nothing listens, with the host named so that the
        # library does not try to start a daemon: each program gives up.
        port = ex.reserve_port()
        env = {"ZPTEST_LINK": f"tcp:{ex.host_address()}:{port}"}
        text = "The demon is not connected"
        runs = {name: self.start(name, *args, env=env) for name, args in [
            ("zphellosend", []), ("zphellolisten", []), ("zpsend", ["A.B", "x"]), ("zpsendmsg", ["A.B"]),
            ("zplisten", []), ("zpadvlisten", []), ("zpadvsend", []), ("zprpcserver", []),
            ("zprpcclient", ["A.B"])]}
        for name, proc in runs.items():
            with self.subTest(program=name):
                self.assertEqual(1, proc.wait(30))
                self.assertEqual(("", f"{name}: Failed to initialize session--{text}\n"),
                                 (proc.output(), proc.errors()))
        status, out, err = self.run_program("zpportlisten", "-port", str(self.service), "A.B", "C.D",
                                            env=env, timeout=30)
        self.assertEqual((2, ""), (status, out))
        self.assertEqual(f"Error in zpportlisten: {text} (Initialization failed) for port {self.service},\n",
                         err)


def main():
    global PROGRAMS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAMS = ex.Programs(sys.argv[1], sys.argv[2])
    if not ex.host_address().startswith("127."):
        # The daemon's network session is on the host name's address; it
        # must stay on loopback so that nothing leaves this machine.
        print(f"skipped: this host's name resolves to {ex.host_address()}, not a loopback address")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()

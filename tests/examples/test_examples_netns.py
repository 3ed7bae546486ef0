#!/usr/bin/env python3
"""The example programs across hosts: three hosts in network namespaces
(tests/netns/netbed.py), a zpd on each.

  test_examples_netns.py <dir of the test builds> <zpd> [unittest args]

- zpsend on alpha, zplisten on beta and gamma, which drop 20 % of the
  datagrams they receive: every message arrives, once, in order.
- zprpcclient on alpha gets its answer from zprpcserver on beta, under the
  same loss.
- The programs as built (not the test builds), which name no link
  specification, and a user's program that names "", all meet on
  "tcp:7500" in a host of their own: the first starts the daemon there.
  ZPTEST_PROGRAMS names the programs' folder, ZPTEST_HELLO the user's
  program (tests/c_api/hello.c).

Exit status 77 (skipped) without root or network namespaces.
"""

import os
import random
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "netns"))
import exampletest as ex  # noqa: E402
import netbed  # noqa: E402

PROGRAMS = None  # set by run()
MESSAGES = 200
LOSS = 20  # percent of the datagrams each receiving host drops
LIMIT = 90  # seconds any one wait may take


class HostRunner:
    """Runs the test builds in one host of the bed with the environment
    that points them at that host's daemon; what exampletest.sync needs."""

    def __init__(self, host, env):
        self.host = host
        self.env = ["env"] + [f"{k}={v}" for k, v in env.items()]

    def start(self, program, *args):
        return self.host.spawn(self.env + [PROGRAMS.path(program)] + list(args), name=program)

    def run(self, path, args, timeout=LIMIT, env=None):
        extra = [f"{k}={v}" for k, v in (env or {}).items()]
        done = self.host.run(self.env + extra + [path] + list(args), timeout=timeout, check=False)
        return done.returncode, done.stdout, done.stderr


class ThreeHosts(unittest.TestCase):
    """Three hosts of one network, a zpd on each: the set-up that the
    across-hosts tests share (also test_bursts_netns.py)."""
    bed = None  # set by run(), which owns it

    @classmethod
    def setUpClass(cls):
        lan = cls.bed.network("lan")
        cls.hosts = [cls.bed.host(name, [lan]) for name in ("alpha", "beta", "gamma")]
        # The namespaces are the test's own: no port in them is taken, and
        # the daemon's default port is still left alone.
        port = ex.reserve_port()
        cls.service = str(random.randint(ex.UdpService.LOW, ex.UdpService.HIGH))
        cls.runners = {}
        for host in cls.hosts:
            host.spawn([PROGRAMS.zpd, "-listen", f"tcp:{port}", "-foreground"], name="zpd")
            # The host is named, so the library starts no daemon of its own;
            # its connection attempts wait for this one.
            env = {"ZPTEST_LINK": f"tcp:{host.addr()}:{port}", "ZPTEST_SERVICE": cls.service}
            cls.runners[host.name] = HostRunner(host, env)

    def listen(self, host, program, subject):
        """Starts program on subject in host and waits until its listen is
        in place, synchronising through its own host's daemon: zplisten
        also listens to a sync subject, zprpcserver (one subject only)
        takes the markers as requests without a reply subject. (proc,
        offset of what follows the sync)."""
        runner = self.runners[host]
        if program == "zprpcserver":
            proc, sync = runner.start(program, subject), subject
        else:
            sync = f"SYNC.{host}"
            proc = runner.start(program, subject, sync)
        return proc, ex.sync(runner, PROGRAMS.path("zpsend"), proc, sync, timeout=LIMIT,
                             expect=r'message="{marker}"\n')

    def lossy(self, percent):
        for name in ("beta", "gamma"):
            self.runners[name].host.loss(percent, port=int(self.service))

    def expect_all(self, listeners, subject, texts, limit=LIMIT):
        """Each listener (proc, offset) prints texts on subject, once each,
        in order, within limit seconds; nothing on its standard error."""
        want = [f'received: subject={subject}, reply=<none>, message="{t}"' for t in texts]
        for proc, at in listeners:
            got = []

            def complete():
                got[:] = proc.output()[at:].splitlines()
                return len(got) >= len(want)

            ex.wait_until(complete, limit, lambda: f"{proc.host.name}: {len(got)} of {len(want)}")
            self.assertEqual(want, got, proc.host.name)


class AcrossHosts(ThreeHosts):
    def test_zpsend_reaches_two_hosts_under_loss(self):
        subject = "DATA.ALL"
        listeners = [self.listen(name, "zplisten", subject) for name in ("beta", "gamma")]
        self.lossy(LOSS)
        try:
            texts = [f"m{n:04d}" for n in range(MESSAGES)]
            status, _, err = self.runners["alpha"].run(PROGRAMS.path("zpsend"), [subject] + texts)
            self.assertEqual((0, ""), (status, err))
            self.expect_all(listeners, subject, texts)
            self.assertGreater(sum(self.runners[n].host.rule_count("loss") for n in ("beta", "gamma")), 0)
        finally:
            self.lossy(0)

    def test_request_answered_across_hosts(self):
        service = "RPC.ACROSS"
        server, at = self.listen("beta", "zprpcserver", service)
        self.lossy(LOSS)
        try:
            status, out, err = self.runners["alpha"].run(PROGRAMS.path("zprpcclient"), [service])
            self.assertEqual((0, ""), (status, err))
            alpha_id = self.runners["alpha"].host.host_id()
            self.assertRegex(out, rf'^reply: subject=_INBOX\.{alpha_id}\.[0-9.A-F-]+, reply=<none>, '
                                  r'message="This is answer number 1000\n"\n$')
            inbox = re.match(r"reply: subject=(\S+),", out).group(1)
            ex.wait_until(lambda: len(server.output()[at:].splitlines()) >= 1, LIMIT, server.output)
            self.assertEqual([f'rpc: subject={service}, reply={inbox}, message="This is a question"'],
                             server.output()[at:].splitlines())
        finally:
            self.lossy(0)


class DefaultLink(unittest.TestCase):
    bed = None  # set by main(), which owns it

    @classmethod
    def setUpClass(cls):
        cls.host = cls.bed.host("delta", [cls.bed.network("solo")])
        # The daemon the library starts is found on PATH.
        path = f"{os.path.dirname(PROGRAMS.zpd)}:{os.environ.get('PATH', '')}"
        cls.runner = HostRunner(cls.host, {"PATH": path})

    def real(self, program):
        return os.path.join(os.environ["ZPTEST_PROGRAMS"], program)

    def daemons(self):
        """The command lines of the zpd processes in the host."""
        found = []
        pids = netbed._run(["ip", "netns", "pids", self.host.ns]).stdout.split()
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().decode(errors="replace").split("\0")[:-1]
            except OSError:
                continue
            if argv and os.path.basename(argv[0]) == "zpd":
                found.append(argv)
        return found

    def test_no_link_specification_and_an_empty_one_mean_tcp_7500(self):
        subject = "DEFAULT.LINK"
        listener = self.host.spawn(self.runner.env + [self.real("zplisten"), subject], name="zplisten")
        ex.wait_until(lambda: self.daemons(), LIMIT, listener.output)
        self.assertEqual([["zpd", "-listen", "tcp:7500"]], self.daemons())
        at = ex.sync(self.runner, self.real("zpsend"), listener, subject, timeout=LIMIT)
        status, _, err = self.runner.run(self.real("zpsend"), [subject, "by default"])
        self.assertEqual((0, ""), (status, err))
        ex.wait_until(lambda: "by default" in listener.output()[at:], LIMIT, listener.output)
        self.assertEqual([f'received: subject={subject}, reply=<none>, message="by default"'],
                         listener.output()[at:].splitlines())
        status, out, err = self.runner.run(os.environ["ZPTEST_HELLO"], [""])
        self.assertEqual((0, ""), (status, err))
        self.assertTrue(out.endswith('session opened\nreceived "hello" on HELLO.SELF\n'), out)
        self.assertEqual(1, len(self.daemons()))


def run(doc):
    """The main program of a test file whose tests use ThreeHosts."""
    global PROGRAMS
    if len(sys.argv) < 3:
        sys.exit(doc)
    PROGRAMS = ex.Programs(sys.argv[1], sys.argv[2])
    ok, why = netbed.available()
    if not ok:
        print(f"skipped: {why}")
        sys.exit(netbed.SKIP)
    with netbed.Bed() as bed:
        ThreeHosts.bed = bed
        DefaultLink.bed = bed
        result = unittest.main(module="__main__", argv=[sys.argv[0]] + sys.argv[3:], verbosity=2,
                               exit=False).result
        if not result.wasSuccessful():
            bed.dump_logs()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    run(__doc__)

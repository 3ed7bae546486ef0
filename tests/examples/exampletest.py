"""Running the example programs as processes against a daemon of the test's
own.

The programs under test are the test builds (tests/examples/default_link.c):
the same objects as the installed programs, told by ZPTEST_LINK which link
specification to use when the program gives none, and by ZPTEST_SERVICE
which service (UDP port) their network session takes. Each test run
reserves a TCP port for its daemon and a UDP port of its own through the
port scheme every test shares (support/zpd_harness.py), so runs side by
side never meet, and none uses the default port.

  Programs(bin_dir, zpd)      where the test builds and the daemon are
  Daemon(programs, runner)    one zpd in the foreground on a free port
  Runner(env, argv_prefix)    starts programs with that environment, in a
                              namespace when argv_prefix says so
  Proc                        a started program: output files, bounded waits
  sync(...)                   waits until a listener's listens are in place

Every wait is bounded; every process started is killed by close().
"""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zpd_harness import reserve_port  # noqa: E402


class ExampleError(Exception):
    pass


def host_address():
    """This host's address as the daemon finds it: its name's first
    address."""
    return socket.gethostbyname(socket.gethostname())


class UdpService:
    """A UDP port in the range the daemon takes as a plain service number
    (LOW to HIGH), reserved for this process with the shared port scheme
    and free for TCP and UDP when reserved."""

    LOW, HIGH = 1025, 31999

    def __init__(self):
        self.port = reserve_port()

    def __str__(self):
        return str(self.port)


class Programs:
    def __init__(self, bin_dir, zpd):
        self.bin_dir, self.zpd = bin_dir, zpd

    def path(self, name):
        return os.path.join(self.bin_dir, name)


class Proc:
    """A program started by a Runner; its output goes to files."""

    def __init__(self, name, popen, out_path, err_path):
        self.name, self.popen = name, popen
        self.out_path, self.err_path = out_path, err_path

    def _read(self, path):
        with open(path, errors="replace") as f:
            return f.read()

    def output(self):
        return self._read(self.out_path)

    def errors(self):
        return self._read(self.err_path)

    def lines(self):
        return self.output().splitlines()

    def running(self):
        return self.popen.poll() is None

    def wait_for(self, pattern, timeout=10, stream="out"):
        """Waits until a line of standard output (or error) matches the
        regular expression; returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = self.output() if stream == "out" else self.errors()
            for line in text.splitlines():
                m = regex.search(line)
                if m:
                    return m
            if not self.running():
                raise ExampleError(f"{self.name} ended (status {self.popen.returncode}) before "
                                   f"printing /{pattern}/:\n{self.describe()}")
            if time.monotonic() > deadline:
                raise ExampleError(f"{self.name}: no /{pattern}/ within {timeout} s:\n{self.describe()}")
            time.sleep(0.02)

    def wait(self, timeout=10):
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise ExampleError(f"{self.name} still running after {timeout} s:\n{self.describe()}") from e

    def signal(self, sig):
        if self.running():
            self.popen.send_signal(sig)

    def kill(self):
        if self.running():
            self.popen.kill()
        try:
            self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass

    def describe(self):
        return (f"--- {self.name} stdout\n{self.output()}\n--- {self.name} stderr\n{self.errors()}")


class Runner:
    """Starts programs with a fixed environment and argv prefix (empty on
    this host; "ip netns exec ..." for a host of a test bed). Owns every
    process it started and its log directory."""

    def __init__(self, env=None, argv_prefix=()):
        self.env = dict(env or {})
        self.argv_prefix = list(argv_prefix)
        self.procs = []
        self.logdir = tempfile.mkdtemp(prefix="zptest-examples-")
        # No daemon can be started by the library from here: its search
        # path holds nothing.
        self.emptydir = os.path.join(self.logdir, "nopath")
        os.mkdir(self.emptydir)

    def start(self, path, args, name=None, env=None):
        """Starts path with argv[0] = its base name, so that the program
        names itself as a user would see it."""
        name = name or os.path.basename(path)
        base = os.path.join(self.logdir, f"{len(self.procs)}.{name}")
        full_env = {**os.environ, "PATH": self.emptydir, **self.env, **(env or {})}
        with open(base + ".out", "w") as out, open(base + ".err", "w") as err:
            if self.argv_prefix:
                argv = self.argv_prefix + ["env"] + [f"{k}={v}" for k, v in sorted(full_env.items())
                                                     if k.startswith("ZPTEST_")] + [path] + list(args)
                popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=full_env)
            else:
                popen = subprocess.Popen([name] + list(args), executable=path, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, env=full_env)
        proc = Proc(name, popen, base + ".out", base + ".err")
        self.procs.append(proc)
        return proc

    def run(self, path, args, timeout=20, env=None):
        """Runs a program to its end: (status, stdout, stderr)."""
        proc = self.start(path, args, env=env)
        status = proc.wait(timeout)
        return status, proc.output(), proc.errors()

    def close(self):
        for p in self.procs:
            p.kill()
        for name in os.listdir(self.logdir):
            path = os.path.join(self.logdir, name)
            if os.path.isdir(path):
                os.rmdir(path)
            else:
                os.unlink(path)
        os.rmdir(self.logdir)


class Daemon:
    """One zpd in the foreground, listening on a free TCP port of the host
    it runs on. A port that another process took between the choice and the
    daemon's bind makes the daemon end at once; another port is tried."""

    def __init__(self, programs, runner, address=None, port=None, attempts=5):
        address = address or host_address()
        for _ in range(attempts):
            self.port = port or reserve_port()
            self.spec = f"tcp:{self.port}"
            self.proc = runner.start(programs.zpd, ["-listen", self.spec, "-foreground"], name="zpd")
            if self._ready(address, 10):
                return
            self.proc.kill()
            if port:
                break
        raise ExampleError(f"zpd did not start:\n{self.proc.describe()}")

    def _ready(self, address, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.proc.running():
                return False
            try:
                with socket.create_connection((address, self.port), timeout=1):
                    pass
                # Accepting, and still ours: a daemon that lost the port
                # to another one has ended by now.
                time.sleep(0.05)
                return self.proc.running()
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        self.proc.signal(signal.SIGTERM)
        try:
            return self.proc.wait(5)
        except ExampleError:
            self.proc.kill()
            return None


def describe(proc):
    """What a process printed, for a failure message."""
    return proc.describe() if hasattr(proc, "describe") else proc.output()


def wait_until(predicate, timeout, describe=lambda: ""):
    """Polls predicate until it holds; raises with describe() after timeout
    seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise ExampleError(f"not reached within {timeout} s:\n{describe()}")
        time.sleep(0.02)


def sync(runner, zpsend, listener, subject, timeout=15, expect=r'"{marker}"\n', env=None):
    """Sends marker strings on subject with zpsend until listener prints one
    (a listen whose announcement the daemon has not handled yet misses
    messages). The listener must listen to subject last: once its marker
    arrives, every earlier listen is in place too. expect is the regular
    expression of what the listener prints for a marker, {marker} standing
    for its text. Returns the offset in the listener's standard output just
    past that: what the test itself makes the listener print follows it."""
    deadline = time.monotonic() + timeout
    n = 0
    while True:
        n += 1
        marker = f"sync-{os.getpid()}-{n}"
        status, _, err = runner.run(zpsend, [subject, marker], timeout=timeout, env=env)
        if status != 0:
            raise ExampleError(f"zpsend for sync failed ({status}): {err}")
        pattern = re.compile(expect.replace("{marker}", re.escape(marker)))
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            m = pattern.search(listener.output())
            if m:
                return m.end()
            if not listener.running():
                raise ExampleError(f"listener ended during sync:\n{describe(listener)}")
            time.sleep(0.02)
        if time.monotonic() > deadline:
            raise ExampleError(f"listener never got a sync message on {subject}:\n{describe(listener)}")

"""Runs zpd and the raw link-protocol client (tools/zplinkraw) for tests on
one host, and builds messages byte by byte for comparisons.

  ports = reserve_port()          a TCP and UDP port number nobody uses,
                                  held for the life of the process
  with Daemon(zpd_path) as d:     zpd -foreground -listen tcp:<port>
      out = Raw(raw_path, d).run(["init service=...", "wait 1"])
      c = Raw(raw_path, d).spawn()  interactive, commands on its stdin

Ports: numbers from 20000 to 31999 (a network session's port must lie
between 1025 and 31999; the kernel hands out ephemeral ports above 32767).
Each number is claimed with a lock file under /tmp/zephyl-test-ports that
the test process holds until it ends, and checked free for TCP and UDP, so
tests run in parallel never share one. The default port 7500 is never used.

Every wait is bounded; every process started is killed when the test ends
(close(), or the with block), also after a failure.
"""

import errno
import fcntl
import glob
import os
import random
import signal
import socket
import struct
import subprocess
import tempfile
import time

PORT_LOCKS = "/tmp/zephyl-test-ports"
_held = []

# A daemon under a sped-up clock gives a link handshake its 5 s of faked
# time, a few real milliseconds at x1000: on a busy machine a client may miss
# it, so a client of such a daemon tries the link again a few times.
FAKED_CLOCK_TRIES = ["--tries", "5"]


class HarnessError(Exception):
    pass


class Failure(Exception):
    """What a test case raises when a check fails."""


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, timeout, what):
    """Polls pred until it holds; Failure after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}")


def _free(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def reserve_port():
    """A port number free for TCP and UDP, held until the process ends."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    for _ in range(2000):
        port = random.randint(20000, 31999)
        f = open(os.path.join(PORT_LOCKS, f"{port}.lock"), "w")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        if _free(port, socket.SOCK_STREAM) and _free(port, socket.SOCK_DGRAM):
            _held.append(f)
            return port
        f.close()
    raise HarnessError("no free port")


def own_address():
    """The address zpd binds its master port to: this host's name's first
    IPv4 address."""
    return socket.gethostbyname(socket.gethostname())


def host_id(address):
    return "%08X" % struct.unpack("!I", socket.inet_aton(address))[0]


def faketime_library():
    """The path of libfaketime, for LD_PRELOAD."""
    libs = glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + glob.glob("/usr/lib/faketime/libfaketime.so.1")
    if not libs:
        raise HarnessError("libfaketime is not installed (package faketime)")
    return libs[0]


class Daemon:
    """One zpd in the foreground; stdout and stderr go to files."""

    def __init__(self, zpd, args=(), port=None, foreground=True, faketime=None, wait=True,
                 asan=()):
        self.port = port or reserve_port()
        self.spec = f"tcp:{self.port}"
        self.faketime = faketime
        self.dir = tempfile.mkdtemp(prefix="zpd-test.")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        argv = [zpd] + (["-foreground"] if foreground else []) + ["-listen", self.spec] + list(args)
        env = dict(os.environ)
        if faketime:
            # The library preloaded, not the faketime command: that one forks
            # the daemon and keeps a shared-memory clock that a killed wrapper
            # leaves behind in /dev/shm, where a later wrapper of the same
            # process id fails at once.
            env["LD_PRELOAD"] = faketime_library()
            env["FAKETIME"] = faketime
            # A sanitizer build then runs with faketime's library loaded first.
            asan = ("verify_asan_link_order=0",) + tuple(asan)
        if asan:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), *asan]))
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=open(self.out_path, "w"),
                                     stderr=open(self.err_path, "w"), stdin=subprocess.DEVNULL,
                                     start_new_session=True, env=env)
        if wait:
            self.wait_ready()

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise HarnessError(f"zpd exited with {self.proc.returncode}: {self.errors()}")
            s = socket.socket()
            try:
                s.settimeout(0.5)
                s.connect((own_address(), self.port))
                return
            except OSError:
                time.sleep(0.02)
            finally:
                s.close()
        raise HarnessError("zpd did not open its master port")

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise HarnessError(f"zpd still running after {timeout} s") from e

    def signal_group(self, sig):
        # The daemon leads a session of its own; under faketime the wrapper
        # forks the daemon and waits, so a signal to the wrapper alone would
        # leave the daemon running.
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.signal_group(sig)
        return self.wait(timeout)

    def close(self):
        self.signal_group(signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.wait(timeout=10)
        for p in (self.out_path, self.err_path):
            try:
                os.unlink(p)
            except OSError:
                pass
        try:
            os.rmdir(self.dir)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_link(host, raw, link, timeout=10, tries=()):
    """Waits until a daemon in host answers on link (a raw client's quit)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if host.run([raw, "--no-start", "--max-time", "5", *tries, link, "quit"],
                    check=False).returncode == 0:
            return
        time.sleep(0.1)
    raise AssertionError(f"no daemon answers on {host.name}")


def start_in_host(host, zpd, raw, link, faketime=None, options=("-permanent",)):
    """zpd -foreground with options (-permanent unless told otherwise) in a
    host of a netbed.Bed, listening on link; returns its process once the
    master port answers."""
    env = None
    tries = []
    if faketime:
        # A sanitizer build shares the preloaded faketime library.
        env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0"]))}
        tries = FAKED_CLOCK_TRIES
    proc = host.spawn([zpd, "-foreground", *options, "-listen", link], name="zpd",
                      faketime=faketime, env=env)
    deadline = time.monotonic() + 15
    while host.run([raw, "--no-start", "--max-time", "2", *tries, link, "quit"], check=False,
                   timeout=10).returncode != 0:
        check(proc.running(), f"zpd on {host.name} ended: {proc.output()}")
        check(time.monotonic() < deadline, f"zpd on {host.name} does not answer")
        time.sleep(0.1)
    return proc


class RawProc:
    """A zplinkraw that reads its commands from stdin."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1,
                                     start_new_session=True)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._buf = ""
        self.lines = []
        self.times = []  # when each line was read (time.monotonic)

    def send(self, *commands):
        """Writes the commands in one piece, so that a client the daemon
        closes on the first of them still has the others."""
        try:
            self.proc.stdin.write("".join(c + "\n" for c in commands))
            self.proc.stdin.flush()
        except BrokenPipeError:
            self.proc.wait(timeout=10)
            self._pump()
            raise HarnessError(f"client ended ({self.proc.returncode}) before {commands[0]!r}: "
                               f"{(self.lines + [self._buf])[-10:]}") from None

    def _pump(self):
        try:
            chunk = self.proc.stdout.read()
        except (BlockingIOError, TypeError):
            chunk = None
        if chunk:
            self._buf += chunk
            *done, self._buf = self._buf.split("\n")
            self.lines.extend(done)
            self.times.extend([time.monotonic()] * len(done))

    def wait_for(self, text, timeout=10):
        """The first line from now on or before that contains text."""
        deadline = time.monotonic() + timeout
        while True:
            self._pump()
            for line in self.lines:
                if text in line:
                    return line
            if time.monotonic() > deadline:
                raise HarnessError(f"no line with {text!r} within {timeout} s: {self.lines[-10:]}")
            if self.proc.poll() is not None:
                self._pump()
                if not any(text in line for line in self.lines):
                    raise HarnessError(f"client ended ({self.proc.returncode}) before {text!r}: "
                                       f"{self.lines[-10:]}")
            time.sleep(0.01)

    def finish(self, timeout=30):
        """Closes stdin, waits for the end; returns (status, lines)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._pump()
            time.sleep(0.01)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            raise HarnessError(f"client still running after {timeout} s")
        self._pump()
        if self._buf:
            self.lines.append(self._buf)
            self._buf = ""
        return self.proc.returncode, self.lines

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Raw:
    """Runs zplinkraw against a daemon."""

    def __init__(self, path, daemon=None, spec=None, options=("--no-start",)):
        self.path = path
        self.spec = spec or daemon.spec
        self.options = list(options)
        if daemon is not None and daemon.faketime:
            self.options += FAKED_CLOCK_TRIES
        self.procs = []

    def argv(self, extra=(), commands=()):
        return [self.path] + self.options + list(extra) + [self.spec] + list(commands)

    def run(self, commands, extra=(), timeout=30):
        """Runs the commands; returns (status, output lines)."""
        done = subprocess.run(self.argv(["--max-time", str(timeout)] + list(extra), commands),
                              capture_output=True, text=True, timeout=timeout + 10)
        return done.returncode, (done.stdout + done.stderr).splitlines()

    def spawn(self, extra=(), timeout=60):
        p = RawProc(self.argv(["--stdin", "--max-time", str(timeout)] + list(extra)))
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            p.kill()


# ---- messages byte by byte (doc/format/message.md) ---------------------------

MSG, SUBJECT, OPAQUE, STRING, IPDATA, INT = 1, 2, 7, 8, 10, 11
MAGIC = 0x9955EEAA


def subj(text):
    """A subject in internal form."""
    tokens = text.split(".")
    body = b"".join(bytes([len(t) + 2]) + t.encode() + b"\0" for t in tokens)
    return struct.pack("!HB", 3 + len(body), len(tokens)) + body


def field(name, kind, value):
    n = name.encode() + b"\0" if name is not None else b""
    head = bytes([len(n)]) + n + bytes([kind])
    if kind == SUBJECT:
        return head + bytes([121]) + value
    if kind in (MSG,):
        return head + bytes([122]) + value
    if len(value) <= 119:
        return head + bytes([len(value)]) + value
    if len(value) + 2 <= 29999:
        return head + bytes([121]) + struct.pack("!H", len(value) + 2) + value
    return head + bytes([122]) + struct.pack("!I", len(value) + 4) + value


def message(*fields):
    body = b"".join(fields)
    return struct.pack("!II", 8 + len(body), MAGIC) + body


def string(text):
    return text.encode() + b"\0"


def top_fields(raw):
    """The top-level fields of the message in raw: [(name, type, data)]."""
    total = struct.unpack(">I", raw[:4])[0]
    out, at = [], 8
    while at < total:
        n = raw[at]
        name = raw[at + 1:at + n].decode() if n else None
        at += 1 + n
        ftype, code = raw[at], raw[at + 1]
        at += 2
        if code == 121:
            size = struct.unpack(">H", raw[at:at + 2])[0]
        elif code == 122:
            size = struct.unpack(">I", raw[at:at + 4])[0]
        else:
            size = code
        out.append((name, ftype, raw[at:at + size]))
        at += size
    return out


def hex_lines(lines):
    return [bytes.fromhex(l[4:]) for l in lines if l.startswith("hex ")]


def run_cases(cases, argv):
    """The runner of every test script: argv names the case; exit status 0
    when it passes, 1 when it fails, 77 when it cannot run here."""
    import sys
    import traceback
    name = argv[-1]
    if name not in cases:
        print(f"unknown case {name}; cases: {', '.join(cases)}")
        return 1
    try:
        cases[name]()
    except SkipCase as e:
        print(f"skipped: {e}")
        return 77
    except Exception:
        traceback.print_exc()
        return 1
    print(f"{name}: passed")
    return 0


class SkipCase(Exception):
    pass

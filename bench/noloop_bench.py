#!/usr/bin/env python3
"""What a program that runs no event loop sees, figures only: modes of
tests/system/noloop_client against a real zpd on this host, as
tests/system/test_noloop.py drives them, printing what happened instead of
checking it. Give the client and the daemon of one build:

  bench/noloop_bench.py <noloop_client> <zpd> [big|tail|killed|stalled]...

- big: two messages of 40,000 bytes 3 s apart; each one's arrival after
  its send (ms).
- tail: 3,000 messages of 1,000 bytes, then the sender sleeps 5 s; what
  the library still held after the last send, how many arrived within
  0.5 s of it and when the last arrived.
- killed: messages of 30,000 bytes until the stopped daemon takes no more,
  then the daemon is killed: the code the next send returns and when, or
  how many more sends succeeded in the 5 s after the kill.
- stalled: messages of 1,000 bytes against a daemon stopped from the
  start, for 15 s: sends that returned, the longest wait in one send, the
  sender's resident memory, and the code of the first failed send.
"""

import os
import re
import signal
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "examples"))
import exampletest as ex  # noqa: E402

CLIENT = ZPD = None


def kib(proc, field):
    try:
        with open(f"/proc/{proc.popen.pid}/status") as f:
            return int(re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M).group(1))
    except (OSError, AttributeError):
        return None


def tail_lines(proc, size=1 << 16):
    with open(proc.out_path, "rb") as f:
        f.seek(max(0, os.path.getsize(proc.out_path) - size))
        return f.read().decode(errors="replace").splitlines()[1:]


def last_sending(proc):
    for line in reversed(tail_lines(proc)):
        m = re.match(r"^sending (\d+) (\d+)$", line)
        if m:
            return int(m.group(1)), int(m.group(2))
    return None


def stamps(proc, word):
    return [(m.group(1), int(m.group(2)))
            for m in re.finditer(rf"^{word} (\S+?)\.* (\d+)$", proc.output(), re.M)]


class Case:
    def __init__(self):
        self.runner = ex.Runner()
        self.daemon = ex.Daemon(ex.Programs(None, ZPD), self.runner)
        self.service = str(ex.UdpService())
        self.subject = f"NOLOOPBENCH{os.getpid()}"

    def client(self, *args):
        return self.runner.start(CLIENT, [args[0], self.daemon.spec, self.service, self.subject]
                                 + [str(a) for a in args[1:]], name="noloop_client")

    def close(self):
        self.daemon.proc.signal(signal.SIGCONT)
        self.daemon.stop()
        self.runner.close()


def big(c):
    listener = c.client("listen", 2, 15)
    listener.wait_for("^ready$")
    sender = c.client("paced", 2, 3000, 40000)
    sender.wait(20)
    listener.wait(10)
    sent, got = dict(stamps(sender, "sent")), dict(stamps(listener, "got"))
    return "; ".join(f"{k} arrived {got[k] - at} ms after its send" if k in got else f"{k} lost"
                     for k, at in sent.items())


def tail(c):
    listener = c.client("listen", 3000, 20)
    listener.wait_for("^ready$")
    sender = c.client("burst", 3000, 1000, 5000)
    m = sender.wait_for(r"^sent \d+ waiting (\d+) (\d+)$", 20)
    end = int(m.group(2))
    listener.wait(25)
    sender.wait(15)
    got = [ms for _, ms in stamps(listener, "got")]
    soon = sum(1 for ms in got if ms <= end + 500)
    last = f"the last {max(got) - end} ms after the last send" if got else "none arrived"
    return f"{m.group(1)} waiting after the last send; {soon} of {len(got)} arrived within 0.5 s; {last}"


def killed(c):
    sender = c.client("untilgone", 30000)
    sender.wait_for("^connected$")
    c.daemon.proc.signal(signal.SIGSTOP)
    deadline, last = time.monotonic() + 10, None
    while time.monotonic() < deadline:  # until no send ends for 0.3 s
        now = last_sending(sender)
        if now == last:
            break
        last = now
        time.sleep(0.3)
    c.daemon.proc.signal(signal.SIGKILL)
    killed_ms = time.monotonic() * 1000
    at_kill = last_sending(sender)
    try:
        failed = sender.wait_for(r"^failed (\d+) (\d+)$", 5)
        then = sender.wait_for(r"^then (\d+) (\d+)$", 5)
        return (f"{at_kill[0]} sends before the kill; next send returned {failed.group(1)} "
                f"{int(failed.group(2)) - killed_ms:.0f} ms after it, the one after {then.group(1)}")
    except ex.ExampleError:
        after = last_sending(sender)
        rss = kib(sender, "VmRSS")
        sender.kill()
        return (f"{at_kill[0]} sends before the kill; 5 s after it no send had failed: "
                f"{after[0] - at_kill[0]} more returned success; sender {rss} KiB resident")


def stalled(c, seconds=15):
    sender = c.client("untilgone", 1000)
    sender.wait_for("^connected$")
    c.daemon.proc.signal(signal.SIGSTOP)
    start = time.monotonic()
    longest, prev, rss = 0.0, None, 0
    samples = []
    while time.monotonic() - start < seconds and sender.running():
        now = last_sending(sender)
        t = time.monotonic()
        if prev and now == prev[0]:
            longest = max(longest, t - prev[1])
        else:
            prev = (now, t)
        rss = max(rss, kib(sender, "VmRSS") or 0)
        if not samples or t - start >= 5 * len(samples):
            samples.append((round(t - start), now[0] if now else 0, kib(sender, "VmRSS")))
        time.sleep(0.1)
    failed = re.search(r"^failed (\d+) (\d+)$", "\n".join(tail_lines(sender)), re.M)
    done = last_sending(sender)
    sender.kill()
    at = ", ".join(f"{s} s: {n} sent, {r} KiB" for s, n, r in samples)
    end = (f"a send failed with {failed.group(1)}" if failed
           else f"no send failed in {seconds} s")
    return (f"{done[0] if done else 0} sends returned; {at}; longest wait in a send "
            f"{longest:.1f} s; peak {rss} KiB resident; {end}")


def main():
    global CLIENT, ZPD
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    CLIENT, ZPD = sys.argv[1:3]
    cases = {"big": big, "tail": tail, "killed": killed, "stalled": stalled}
    for name in sys.argv[3:] or list(cases):
        c = Case()
        try:
            print(f"{name}: {cases[name](c)}", flush=True)
        except ex.ExampleError as e:
            print(f"{name}: failed: {str(e)[:2000]}", flush=True)
        finally:
            c.close()


if __name__ == "__main__":
    main()

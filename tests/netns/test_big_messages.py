#!/usr/bin/env python3
"""Big messages hold no bystander back: on host "pub" a client publishes
big messages (20 of 40 MB) to a subject whose one listener, on host "sub",
reads nothing; meanwhile a bystander publisher on "pub" sends 100-byte messages
at 100 a second to two bystander listeners, one on each host.

  test_big_messages.py <zpd> <zplinkraw> fast|shaped

fast: the link as fast as the machine moves it. shaped: 3 messages of 8 MB
with the publishing host's link shaped to 200 Mbit/s, so that its daemon's
send buffer fills.

- both bystander listeners get every message, in order;
- on the publishing host their latency is printed, not checked: the
  daemon hands the kernel a long message's fragments a slice per loop pass,
  serving its clients between slices, instead of holding its loop for as
  long as the kernel takes to move 40 MB (0.3 s and more on this bed), but
  on a machine busy with other work the scheduler alone delays them as
  much; the unit test Outbox.ALongBurstLeavesASliceAPassInOrder checks the
  slices;
- on the other host none arrives later than LATE_MS["there"], two recovery
  rounds: the daemon's own fresh fragments wait for its socket in order
  instead of being dropped and left to recovery, so the small messages
  numbered behind them are never held behind a gap (before, up to 10 s
  with the shaped link). Below that they wait
  for the rest of the big message sent before them: every receiver
  delivers a sender's messages in the order of its numbers, and the
  fragments of one message take consecutive numbers;
- the silent listener loses nothing but its oldest messages when they pass
  its queue's bound, and is told it is a slow consumer then; neither
  daemon grows by much more than a client's queue bound.

Exit status 77 (skipped) without root or network namespaces. The
benchmark bench/big_message_bench.py runs the same set-up and prints the
figures.
"""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import netbed  # noqa: E402
from zpd_harness import reserve_port, wait_link  # noqa: E402

BIG, SMALL, SMALL_RATE = "BIG.X", "SMALL.X", 100


class Load:
    """Big messages (count of size bytes) beside seconds of the bystander
    stream; rate: when given, the publishing host's link is shaped to it
    (a tc token bucket), so that its daemon's socket fills."""

    def __init__(self, count, size, seconds, rate=None):
        self.count, self.size, self.seconds, self.rate = count, size, seconds, rate


LOADS = {
    # The case: the link as fast as the machine moves it.
    "fast": Load(20, 40_000_000, 40),
    # A link that takes 8 MB in 0.33 s: the 4 MiB send buffer fills. The
    # three messages are handed over at once, so a small message published
    # meanwhile waits for them all, about 1 s.
    "shaped": Load(3, 8_000_000, 20, rate="200mbit"),
}
BIG_AFTER = 3  # seconds of the bystander stream before the big messages start
LIMIT = 120  # seconds any one client may run beyond its work
# Arrivals later than these are counted (the publishing host's only
# printed); a recovery round takes 2.5 s.
LATE_MS = {"here": 250, "there": 5000}
LATE_ALLOWED = {"there": 0}
QUEUE_BYTES = 64 << 20  # what one client's queue may hold in the daemon


def check(ok, what):
    if not ok:
        raise AssertionError(what)


class Site:
    """A host, the link port of its daemon and raw clients run there."""

    def __init__(self, host, service, raw):
        self.host, self.service, self.raw = host, service, raw
        self.port = reserve_port()
        self.link = f"tcp:{host.addr()}:{self.port}"

    def client(self, name, *commands):
        init = [f"init service={self.service} network=", "wait 1",
                f"init service={self.service} network= session={self.host.host_id()}.{name}",
                "waitfor ZPD.CONNECTED"]
        argv = [self.raw, "--no-start", "--max-time", str(3 * LIMIT), self.link]
        return self.host.spawn(argv + init + list(commands), name=name)


def rss(proc):
    with open(f"/proc/{proc.popen.pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


def reachable(sender, listeners):
    """Publishes until every listener heard one: the network sessions of
    both hosts are in place."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        sender.host.run([sender.raw, "--no-start", "--max-time", "5", sender.link,
                         f"init service={sender.service} network=", "wait 1",
                         "data SMALL.WARM warm", "data BIG.WARM warm", "run 100"], check=False)
        if all(any(".WARM" in line for line in l.lines()) for l in listeners):
            return
        time.sleep(0.3)
    raise AssertionError("the listeners never heard the publisher")


def bystanders_and_big(zpd, raw, load, late_ms=None):
    """Runs the set-up once on fresh hosts; returns a dict of figures:
    per bystander listener ("here", "there") its stats and latency match,
    the silent listener's lines, the big sender's seconds and each
    daemon's resident memory before and at its largest. late_ms: the bound
    each bystander counts arrivals beyond (LATE_MS by default)."""
    late_ms = late_ms or LATE_MS
    with netbed.Bed() as bed:
        lan = bed.network("lan")
        service = str(reserve_port())
        pub, sub = (Site(bed.host(name, [lan]), service, raw) for name in ("pub", "sub"))
        daemons = [s.host.spawn([zpd, "-foreground", "-permanent", "-listen", f"tcp:{s.port}"],
                                name="zpd") for s in (pub, sub)]
        try:
            for s in (pub, sub):
                wait_link(s.host, raw, s.link)
            if load.rate:
                pub.host.run(["tc", "qdisc", "add", "dev", pub.host.iface(), "root", "tbf", "rate",
                              load.rate, "burst", "64kb", "latency", "10s"])
            count = SMALL_RATE * load.seconds
            # One waitfor lasts 30 s at most: wait for every 500th.
            waits = [f"waitfor seq {SMALL} {n} " for n in range(500, count + 1, 500)]
            by = {where: site.client(f"by{where}", f"listen {SMALL}", "listen SMALL.WARM",
                                     "echo ready", *waits, "run 500",
                                     f"latency {late_ms[where]}", "stats")
                  for where, site in (("here", pub), ("there", sub))}
            # It reads nothing while everything is sent, then reads what its
            # queue kept: the advisory first.
            silent = sub.client("silent", f"listen {BIG}", "listen BIG.WARM", "echo ready",
                                "waitfor BIG.WARM", f"pause {(load.seconds + BIG_AFTER) * 1000}",
                                "run 10000", "echo done")
            for c in list(by.values()) + [silent]:
                c.wait_for("^ready$", 30)
            reachable(pub, list(by.values()) + [silent])
            before = [rss(d) for d in daemons]
            most = list(before)
            small = pub.client("smallpub", f"burst {SMALL} {count} 100 {SMALL_RATE}", "run 500")
            time.sleep(BIG_AFTER)
            big = pub.client("bigpub", f"burst {BIG} {load.count} {load.size}", "run 3000")
            while small.running() or big.running():
                most = [max(m, rss(d)) for m, d in zip(most, daemons)]
                time.sleep(0.2)
            check(small.wait(LIMIT) == 0 and big.wait(LIMIT) == 0, "a publisher failed")
            sent = float(big.wait_for(r"^sent count=\d+ seconds=([\d.]+)", 10).group(1))
            result = {"big seconds": sent, "rss before": before, "rss most": most}
            for where, c in by.items():
                c.wait(LIMIT)
                out = c.output()
                result[where] = {
                    "stats": re.search(rf"^stats {SMALL} (.*)$", out, re.M),
                    "latency": re.search(rf"^latency {SMALL} count=(\d+) p50=([\d.]+) p90=([\d.]+) "
                                         rf"p99=([\d.]+) max=([\d.]+) over=(\d+)$", out, re.M),
                }
            silent.wait(LIMIT)
            result["silent"] = silent.lines()
            return result
        except BaseException:
            bed.dump_logs()
            raise


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    zpd, raw, name = sys.argv[1:4]
    load = LOADS[name]

    def case():
        r = bystanders_and_big(zpd, raw, load)
        count = SMALL_RATE * load.seconds
        for where in ("here", "there"):
            stats, late = r[where]["stats"], r[where]["latency"]
            check(stats is not None and stats.group(1) ==
                  f"count={count} last={count} gaps=0 disorder=0 bad=0",
                  f"bystander {where}: {stats.group(0) if stats else 'no stats'}")
            check(late is not None, f"bystander {where}: no latency")
            if where in LATE_ALLOWED:
                check(int(late.group(6)) <= LATE_ALLOWED[where],
                      f"bystander {where}: {late.group(0)}, over {LATE_MS[where]} ms")
            print(f"bystander {where}: {late.group(0)}")
        if load.count * load.size > QUEUE_BYTES:
            check(any("CLIENT.SLOWCONSUMER" in l for l in r["silent"]),
                  "the silent listener was not told")
        check(not any("DATALOSS" in l for l in r["silent"]), "the silent listener lost data")
        for host, b, m in zip(("pub", "sub"), r["rss before"], r["rss most"]):
            # The client's queue, the messages in flight through the daemon
            # (being read, under reassembly, being queued, being sent) and
            # the broadcast history's bound on the sending host.
            check(m - b < QUEUE_BYTES + 5 * load.size + (128 << 20),
                  f"daemon on {host} grew by {(m - b) >> 20} MiB")
        print(f"big messages sent in {r['big seconds']:.1f} s")

    netbed.run_case({name: case}, name)


if __name__ == "__main__":
    main()

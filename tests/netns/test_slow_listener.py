#!/usr/bin/env python3
"""A slow listener holds nobody back: a publisher sends 90,000 messages at
3,000 a second (30 s) to a subject with two listeners, clients of one
daemon on another host; one takes 1 ms a message (it cannot keep up), the
other reads at once.

  test_slow_listener.py <zpd> <zprd> <zplinkraw> zpd|zprd

- the fast listener gets every message, in order, with a latency under
  100 ms at p99;
- the slow one gets CLIENT.SLOWCONSUMER and loses its oldest messages,
  never in silence: it has a gap only after the advisory;
- the receiving daemon's memory grows by less than the 64 MiB a client's
  queue may hold (a zprd's growth includes the copies it keeps of what it
  broadcast on its own network, for resending: about 30 MB here).

zpd: two hosts of one network, each with zpd. zprd: two networks joined by
an IP router, zprd on one host of each, neighbours exchanging DATA.>; the
publisher is a client of one zprd, the listeners are clients of the other.

Exit status 77 (skipped) without root or network namespaces.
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

ZPD = ZPRD = RAW = None  # set by main()
COUNT, RATE = 90000, 3000
SUBJECT = "DATA.SLOW"
LIMIT = 60  # seconds any one wait may take
QUEUE_BYTES = 64 << 20  # what one client's queue may hold in the daemon


def check(ok, what):
    if not ok:
        raise AssertionError(what)


class Site:
    """A host, the link port of its daemon and raw clients run there."""

    def __init__(self, host, service):
        self.host, self.service = host, service
        self.port = reserve_port()
        self.link = f"tcp:{host.addr()}:{self.port}"

    def client(self, name, *commands, options=()):
        init = [f"init service={self.service} network=", "wait 1",
                f"init service={self.service} network= session={self.host.host_id()}.{name}",
                "waitfor ZPD.CONNECTED"]
        argv = [RAW, "--no-start", "--max-time", str(LIMIT + 30), *options, self.link]
        return self.host.spawn(argv + init + list(commands), name=name)

    def wait_ready(self):
        wait_link(self.host, RAW, self.link)


def rss(proc):
    with open(f"/proc/{proc.popen.pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


def reachable(sender, listener):
    """Publishes until the listener has heard one: the route (or the
    network session) is in place."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        sender.host.run([RAW, "--no-start", "--max-time", "5", sender.link,
                         f"init service={sender.service} network=", "wait 1",
                         f"data {SUBJECT}.WARM warm", "run 100"], check=False)
        if any(f"{SUBJECT}.WARM" in line for line in listener.lines()):
            return
        time.sleep(0.3)
    raise AssertionError("the listeners never heard the publisher")


def slow_and_fast(publisher, receiver, daemon):
    run = f"run {(COUNT // RATE + 10) * 1000}"
    fast = receiver.client("fast", f"listen {SUBJECT}.>", "echo ready", run, "latency", "stats")
    slow = receiver.client("slow", f"listen {SUBJECT}.>", "echo ready", run, "stats",
                           options=["--slow", "1"])
    fast.wait_for("^ready$", LIMIT)
    slow.wait_for("^ready$", LIMIT)
    reachable(publisher, slow)
    before = rss(daemon)
    send = publisher.client("publisher", f"burst {SUBJECT}.X {COUNT} 100 {RATE}", "run 500")
    most = before
    while send.running() or fast.running():
        most = max(most, rss(daemon))
        time.sleep(0.2)
    check(fast.wait(LIMIT) == 0 and send.wait(LIMIT) == 0, "a client failed")
    latency = fast.wait_for(rf"^latency {SUBJECT}.X count=(\d+) .*p99=([0-9.]+) ", LIMIT)
    stats = fast.wait_for(rf"^stats {SUBJECT}.X ", LIMIT).string
    check(stats.endswith(f"count={COUNT} last={COUNT} gaps=0 disorder=0 bad=0"),
          f"fast listener: {stats}")
    check(float(latency.group(2)) < 100, f"fast listener: {latency.string}")
    check(most - before < QUEUE_BYTES, f"receiving daemon grew by {(most - before) >> 20} MiB")

    slow.wait(LIMIT)
    lines = slow.lines()
    advisory = [i for i, l in enumerate(lines) if "CLIENT.SLOWCONSUMER" in l]
    check(advisory, "the slow listener was not told")
    seqs = [(i, int(m.group(1))) for i, l in enumerate(lines)
            for m in [re.match(rf"seq {SUBJECT}.X (\d+) ok=1$", l)] if m]
    gap = next(((i, j) for (i, n), (j, m) in zip(seqs, seqs[1:]) if m != n + 1), None)
    check(gap is not None and gap[0] < advisory[0] < gap[1],
          f"first gap between lines {gap}, the advisory at line {advisory[0]}")
    print(f"fast: {latency.string}; slow: {len(seqs)} received; daemon +{(most - before) >> 10} KiB")


def zpd_case():
    with netbed.Bed() as bed:
        lan = bed.network("lan")
        service = str(reserve_port())
        sites = [Site(bed.host(name, [lan]), service) for name in ("pub", "sub")]
        daemons = [s.host.spawn([ZPD, "-foreground", "-permanent", "-listen", f"tcp:{s.port}"],
                                name="zpd") for s in sites]
        for s in sites:
            s.wait_ready()
        try:
            slow_and_fast(sites[0], sites[1], daemons[1])
        except BaseException:
            bed.dump_logs()
            raise


def zprd_case():
    with netbed.Bed() as bed:
        east, west = bed.network("east"), bed.network("west")
        ipr = bed.host("ipr", [east, west], forward=True)
        service = str(reserve_port())
        sites = [Site(bed.host(name, [net]), service) for name, net in (("reast", east),
                                                                        ("rwest", west))]
        for s in sites:
            bed.route(s.host, ipr)
        daemons = []
        for s, other in ((sites[0], sites[1]), (sites[1], sites[0])):
            daemons.append(s.host.spawn([ZPRD, "-listen", f"tcp:{s.port}", "-debug", "4096",
                                         "-neighbor", f"{other.host.addr()}:{service}", "DATA.>"],
                                        name="zprd"))
        for s in sites:
            s.wait_ready()
        for zprd in daemons:
            zprd.wait_for(r"^Received alive from router at ", LIMIT)
        try:
            slow_and_fast(sites[0], sites[1], daemons[1])
        except BaseException:
            bed.dump_logs()
            raise


def main():
    global ZPD, ZPRD, RAW
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    ZPD, ZPRD, RAW = sys.argv[1:4]
    netbed.run_case({"zpd": zpd_case, "zprd": zprd_case}, sys.argv[4])


if __name__ == "__main__":
    main()

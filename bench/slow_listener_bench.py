#!/usr/bin/env python3
"""A slow and a fast listener of one subject, figures only: the setup of
tests/netns/test_slow_listener.py (90,000 messages at 3,000 a second from a
publisher on one host; on another host one listener that takes 1 ms a
message and one that reads at once), run for any daemon build, printing
what the test checks instead of stopping at its first failed check. As
root:

  bench/slow_listener_bench.py <zpd> <zprd> <zplinkraw> zpd|zprd

Prints one line: the fast listener's count, gaps and latency (p50, p99,
max, ms), the slow listener's messages and CLIENT.SLOWCONSUMER advisories,
and the receiving daemon's resident memory before the burst and its
largest growth during it.
"""

import os
import re
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
import test_slow_listener as t  # noqa: E402


def measure(publisher, receiver, daemon):
    run = f"run {(t.COUNT // t.RATE + 10) * 1000}"
    fast = receiver.client("fast", f"listen {t.SUBJECT}.>", "echo ready", run, "latency", "stats")
    slow = receiver.client("slow", f"listen {t.SUBJECT}.>", "echo ready", run, "stats",
                           options=["--slow", "1"])
    fast.wait_for("^ready$", t.LIMIT)
    slow.wait_for("^ready$", t.LIMIT)
    t.reachable(publisher, slow)
    before = t.rss(daemon)
    start = time.monotonic()
    send = publisher.client("publisher", f"burst {t.SUBJECT}.X {t.COUNT} 100 {t.RATE}", "run 500")
    most = before
    while send.running() or fast.running():
        most = max(most, t.rss(daemon))
        time.sleep(0.2)
    seconds = time.monotonic() - start
    fast.wait(t.LIMIT)
    send.wait(t.LIMIT)
    slow.wait(t.LIMIT)
    late = re.search(rf"^latency {t.SUBJECT}.X count=(\d+) p50=([0-9.]+) p90=([0-9.]+) "
                     rf"p99=([0-9.]+) max=([0-9.]+)", fast.output(), re.M)
    stats = re.search(rf"^stats {t.SUBJECT}.X (.*)$", fast.output(), re.M)
    lines = slow.lines()
    seqs = sum(1 for l in lines if re.match(rf"seq {t.SUBJECT}.X \d+ ok=1$", l))
    told = sum(1 for l in lines if "CLIENT.SLOWCONSUMER" in l)
    latency = "p50 {} p99 {} max {} ms".format(*late.group(2, 4, 5)) if late else "no latency"
    print(f"fast: {stats.group(1) if stats else 'no stats'}; {latency}; "
          f"slow: {seqs} received, SLOWCONSUMER {told}; "
          f"daemon {before >> 10} KiB +{(most - before) >> 10} KiB; {seconds:.1f} s", flush=True)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    t.ZPD, t.ZPRD, t.RAW = sys.argv[1:4]
    t.slow_and_fast = measure
    t.netbed.run_case({"zpd": t.zpd_case, "zprd": t.zprd_case}, sys.argv[4])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Local fan-out through zpd: messages per second from one publisher to one
and to ten listeners on this host, with raw link-protocol clients
(tools/zplinkraw), beside the Lumo broadcast rate and the plain UDP datagram
rate between two network namespaces (bench/lumo_netns_bench.py's pair of
lumo_udp_tool), all measured in the same run. Run by hand, as root:

  cmake --build build-rel --target zpd_fanout_bench
  build-rel/bench/zpd_fanout_bench [--count N] [--lumo-count N] [--repeat R]

Each repetition measures, for each message size, the four sides in turn:
zpd to 1 listener, zpd to 10 listeners, Lumo, raw datagrams. The link has
no flow control (the daemon drops for a listener more than 2500 messages
behind), so the publisher listens to its own subject too and keeps at most
500 messages on their way, and is paced at rising rates (25,000 per second
up to unpaced) until a listener loses a message twice in a row. A zpd rate is the messages
one listener received per second, from its first message to its last, the
slowest listener counting, at the fastest pace at which every listener
received every message whole and in order. The table gives the median
of the repetitions and, for each zpd side, the minimum and maximum of its
per-repetition ratio to the raw datagram rate of the same repetition.
"""

import argparse
import os
import re
import statistics
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
sys.path.insert(0, os.path.join(TOP, "bench"))
import lumo_netns_bench as lnb  # noqa: E402
import netbed  # noqa: E402
from zpd_harness import Daemon, Raw  # noqa: E402


def fanout(raw, daemon, listeners, size, count, rate, window=500):
    """Messages per second at the slowest of `listeners` clients while the
    publisher sends at most `rate` per second (0: as fast as it can), or
    None when one of them did not get every message in order."""
    init = [f"init userid=bench service={daemon.port} network=", "wait 1"]
    procs = []
    for _ in range(listeners):
        p = raw.spawn(extra=["--quiet"], timeout=300)
        p.send(*init, "listen B.Q", "echo ready")
        procs.append(p)
    for p in procs:
        p.wait_for("ready", timeout=20)
    for p in procs:
        p.send(f"wait {count + 1} 60000", "stats", "quit")
    # The publisher listens too and keeps at most `window` messages on their
    # way, so that no listener's queue in the daemon overflows.
    status, lines = raw.run(init + ["listen B.Q", f"burst B.Q {count} {size} {rate} window={window}",
                                    f"wait {count + 1} 60000"], extra=["--quiet"], timeout=300)
    if status != 0:
        raise RuntimeError(f"publisher: {lines[-3:]}")
    rates = []
    for p in procs:
        _, out = p.finish(timeout=120)
        text = "\n".join(out)
        waited = re.findall(r"waited count=(\d+) seconds=([\d.]+)", text)  # the last wait's
        stats = re.search(r"stats B\.Q count=(\d+) last=(\d+) gaps=0 disorder=0 bad=0", text)
        if not waited or not stats or int(stats.group(1)) != count or float(waited[-1][1]) <= 0:
            return None
        rates.append((count - 1) / float(waited[-1][1]))
    return min(rates)


# Publishing rates tried in turn, in messages per second (0: unpaced).
LADDER = [25000, 50000, 100000, 150000, 200000, 300000, 400000, 0]


def lossless(raw, daemon, listeners, size, count):
    """The fastest rate of the ladder at which every listener got every
    message: (the slowest listener's rate there, the publishing rate), or
    None when even the first step lost messages."""
    found = None
    for rate in LADDER:
        # A second try, so that one stall of a listener's process on a busy
        # machine does not end the climb.
        got = fanout(raw, daemon, listeners, size, count, rate)
        if got is None:
            got = fanout(raw, daemon, listeners, size, count, rate)
        if got is None:
            break
        found = (got, rate)
    return found


def lumo_pair(tool, alpha, beta, size, count, raw):
    rx = ["--expect", str(count), "--linger", "0"]
    tx = ["--batch", "64"]
    if raw:
        rate, _ = lnb.run(tool, alpha, [beta], size, count, ["--raw", "--idle", "300"] + rx,
                          ["--raw"] + tx)
    else:
        rate, _ = lnb.run(tool, alpha, [beta], size, count, ["--idle", "30000"] + rx, tx)
    return rate or None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zpd", required=True)
    ap.add_argument("--raw", required=True, help="the zplinkraw tool")
    ap.add_argument("--lumo-tool", required=True, help="the lumo_udp_tool")
    ap.add_argument("--count", type=int, default=100000, help="messages per zpd run")
    ap.add_argument("--lumo-count", type=int, default=50000, help="messages per Lumo or raw run")
    ap.add_argument("--sizes", default="16,256")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    ok, why = netbed.available()
    if not ok:
        sys.exit(f"zpd_fanout_bench: {why}")
    sizes = [int(s) for s in args.sizes.split(",")]
    sides = ["zpd 1", "zpd 10", "lumo", "raw"]
    results = {(size, side): [] for size in sizes for side in sides}
    steps = {(size, side): [] for size in sizes for side in sides}
    failures = []
    with Daemon(args.zpd, ["-permanent"]) as daemon, netbed.Bed() as bed:
        raw = Raw(args.raw, daemon)
        alpha, beta = bed.host("alpha"), bed.host("beta")
        for r in range(args.repeat):
            for size in sizes:
                found = {n: lossless(raw, daemon, n, size, args.count) for n in (1, 10)}
                for n, f in found.items():
                    steps[(size, f"zpd {n}")].append(f[1] if f else None)
                measured = {
                    "zpd 1": found[1][0] if found[1] else None,
                    "zpd 10": found[10][0] if found[10] else None,
                    "lumo": lumo_pair(args.lumo_tool, alpha, beta, size, args.lumo_count, False),
                    "raw": lumo_pair(args.lumo_tool, alpha, beta, size, args.lumo_count, True),
                }
                for side, rate in measured.items():
                    if rate is None:
                        failures.append(f"repetition {r + 1}, {size} bytes, {side}: messages lost")
                    results[(size, side)].append(rate)
                print(f"repetition {r + 1}, {size} bytes: " +
                      ", ".join(f"{s} {v:.0f}" if v else f"{s} -" for s, v in measured.items()),
                      file=sys.stderr, flush=True)
        raw.close()

    def ratios(size, side):
        return [a / b for a, b in zip(results[(size, side)], results[(size, "raw")]) if a and b]

    def median(values):
        values = [v for v in values if v]
        return statistics.median(values) if values else 0

    print(f"zpd_fanout_bench: {args.count} messages per zpd run, {args.lumo_count} per Lumo and raw "
          f"run, median of {args.repeat} (ratio to raw datagrams: median, min-max)")
    print(f"{'bytes':>6} {'zpd→1 msg/s':>12} {'ratio':>16} {'zpd→10 msg/s':>13} {'ratio':>16} "
          f"{'lumo msg/s':>11} {'ratio':>6} {'raw msg/s':>10}")
    for size in sizes:
        cells = [f"{size:>6}"]
        for side, width in (("zpd 1", 12), ("zpd 10", 13)):
            rs = ratios(size, side)
            spread = f"{median(rs):.2f} ({min(rs):.2f}-{max(rs):.2f})" if rs else "-"
            cells += [f"{median(results[(size, side)]):>{width}.0f}", f"{spread:>16}"]
        cells += [f"{median(results[(size, 'lumo')]):>11.0f}", f"{median(ratios(size, 'lumo')):>6.2f}",
                  f"{median(results[(size, 'raw')]):>10.0f}"]
        print(" ".join(cells))
    for size in sizes:
        for side in ("zpd 1", "zpd 10"):
            paced = ["unpaced" if r == 0 else f"{r}/s" if r else "-" for r in steps[(size, side)]]
            print(f"  {size} bytes, {side}: publisher paced at {', '.join(paced)}")
    for f in failures:
        print(f"  {f}")


if __name__ == "__main__":
    main()

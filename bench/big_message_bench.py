#!/usr/bin/env python3
"""Bystanders' latency while big messages flow, figures only: the set-up of
tests/netns/test_big_messages.py (host "pub": 20 messages of 40 MB to a
listener on host "sub" that reads nothing, and a bystander publishing 100
bytes at 100 a second; a bystander listener on each host), run for one or
more zpd builds, printing what the test checks instead of stopping at its
first failed check (--load shaped: the test's 3 messages of 8 MB over a
link shaped to 200 Mbit/s). As root:

  bench/big_message_bench.py --raw <zplinkraw> --zpd NAME=<zpd> [--zpd NAME=<zpd>]...
      [--repeat R] [--late MS] [--load fast|shaped]

One row per run and bystander listener ("here": on the publishing host,
"there": on the other): messages received (in order, none missing), their
latency from sending (p50, p99, max, ms; the hosts share the machine's
clock), how many took longer than --late ms (100), the seconds the big
publisher took to hand its messages over, and each daemon's resident
memory before and its largest growth meanwhile.
"""

import argparse
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
import netbed  # noqa: E402
import test_big_messages as t  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--raw", required=True)
    ap.add_argument("--zpd", action="append", required=True, help="NAME=PATH")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--late", type=float, default=100)
    ap.add_argument("--load", default="fast", choices=sorted(t.LOADS))
    args = ap.parse_args()
    ok, why = netbed.available()
    if not ok:
        sys.exit(f"cannot run: {why}")
    print(f"| build | listener | received | latency p50 / p99 / max ms | over {args.late:g} ms "
          "| big sent s | daemon RSS pub, sub |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for _ in range(args.repeat):
        for label, zpd in (z.split("=", 1) for z in args.zpd):
            r = t.bystanders_and_big(zpd, args.raw, t.LOADS[args.load],
                                     late_ms={"here": args.late, "there": args.late})
            memory = ", ".join(f"{b / 2**20:.0f} MiB +{(m - b) / 2**20:.0f}"
                               for b, m in zip(r["rss before"], r["rss most"]))
            for where in ("here", "there"):
                stats, late = r[where]["stats"], r[where]["latency"]
                got = stats.group(1) if stats else "no stats"
                spread = " / ".join(late.group(2, 4, 5)) if late else "-"
                over = late.group(6) if late else "-"
                print(f"| {label} | {where} | {got} | {spread} | {over} "
                      f"| {r['big seconds']:.1f} | {memory} |", flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Broadcast rate of one Lumo engine to another across two network
namespaces, beside the plain UDP datagram rate between the same two hosts
measured in the same run. Run by hand, as root:

  cmake --build build-rel --target lumo_netns_bench
  build-rel/bench/lumo_netns_bench [--count N] [--sizes 100,1400]
      [--losses 0,1,10] [--repeat R] [--batch N] [--tune NAME=VALUE]...

(that wrapper runs this script with --tool set to the lumo_udp_tool built).

For each message size: the raw rate (datagrams a receiver got per second
while the sender sent as fast as it could), then the engine's rate
(messages delivered per second, all of them, in order) with 0, 1 and 10 %
of the datagrams arriving at the receiver dropped. Rates run from the
first delivery to the last; the best of --repeat runs is kept. The ratio
column is the engine's rate over the raw rate.

Losses are nftables drop rules on the receiver's input; the engine runs on
its default tuning unless --tune says otherwise.
"""

import argparse
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
import lumotool  # noqa: E402
import netbed  # noqa: E402

PORT = 7630


def run_pair(tool, alpha, beta, size, count, rx_args, tx_args, limit=120):
    """One sender and one receiver; the receiver's (count, seconds)."""
    rx = lumotool.start(tool, beta, "receiver", PORT, "--quiet", *rx_args, limit=limit)
    tx = lumotool.start(tool, alpha, "sender", PORT, "--quiet", "--send", str(count), "--size", str(size),
                        "--warmup", "20", *tx_args, limit=limit)
    lumotool.release(tx, [rx])
    rx.wait(timeout=limit + 5)
    tx.stop()
    m = rx.wait_for(r"^(?:complete|idle) count=(\d+) seconds=([\d.]+)", timeout=1)
    bad = rx.wait_for(r"^done delivered=\d+ bad=(\d+)", timeout=1).group(1)
    if bad != "0":
        raise netbed.NetbedError(f"{bad} corrupted messages")
    return int(m.group(1)), float(m.group(2))


def best(runs, count):
    """The best rate of runs of (delivered, seconds), and the most
    messages any of them lost (the engine gives a number up after
    BcRetReqCount requests; an unlucky run at 10 % loss may)."""
    rates = [n / s for n, s in runs if s > 0]
    return (max(rates) if rates else 0.0), max(count - n for n, _ in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(TOP, "build", "tests", "netns", "lumo_udp_tool"))
    ap.add_argument("--count", type=int, default=100000, help="messages per run")
    ap.add_argument("--sizes", default="100,1400")
    ap.add_argument("--losses", default="0,1,10")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--batch", type=int, default=64, help="messages the sender hands over per loop turn")
    ap.add_argument("--tune", action="append", default=[], help="engine tuning NAME=VALUE")
    args = ap.parse_args()
    ok, why = netbed.available()
    if not ok:
        sys.exit(f"lumo_netns_bench: {why}")
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"lumo_netns_bench: no tool at {args.tool} (build target lumo_udp_tool)")
    sizes = [int(s) for s in args.sizes.split(",")]
    losses = [int(s) for s in args.losses.split(",")]
    tuning = [w for t in args.tune for w in ("--tune", t)]
    batch = ["--batch", str(args.batch)]

    with netbed.Bed() as bed:
        alpha, beta = bed.host("alpha"), bed.host("beta")
        header = f"{'bytes':>6} {'raw msg/s':>10}"
        for loss in losses:
            header += f" {f'lumo {loss}% msg/s':>16} {'ratio':>6}"
        print(f"lumo_netns_bench: {args.count} messages per run, best of {args.repeat}")
        print(header)
        for size in sizes:
            beta.loss(0)
            raw, _ = best([run_pair(args.tool, alpha, beta, size, args.count,
                                    ["--raw", "--expect", str(args.count), "--linger", "0", "--idle", "300"],
                                    ["--raw"] + batch) for _ in range(args.repeat)], args.count)
            line, notes = f"{size:>6} {raw:>10.0f}", []
            for loss in losses:
                beta.loss(loss, port=PORT)
                lumo, lost = best([run_pair(args.tool, alpha, beta, size, args.count,
                                            ["--expect", str(args.count), "--linger", "0",
                                             "--idle", "30000"] + tuning,
                                            batch + tuning) for _ in range(args.repeat)], args.count)
                line += f" {lumo:>16.0f} {lumo / raw:>6.2f}"
                if lost:
                    notes.append(f"  {size} bytes, {loss} % loss: a run lost {lost} messages (given up)")
            print("\n".join([line] + notes), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Broadcast rate of one Lumo engine to one and to three receivers, each in
its own network namespace, beside plain UDP sending the same datagrams
between the same hosts, and the sender's peak memory. Run by hand, as root:

  cmake --build build-rel --target lumo_netns_bench
  build-rel/bench/lumo_netns_bench [--count N] [--sizes 100,1400]
      [--receivers 1,3] [--losses 0] [--repeat R] [--batch N]
      [--tune NAME=VALUE]...

(that wrapper runs this script with --tool set to the lumo_udp_tool built).

A raw run sends every message as one datagram with a 32-byte header in
front, as the engine's data packet has, so for messages of up to 1432
bytes both runs send the same datagrams: the same count and sizes. Raw
datagrams go one per call; the engine's move as the daemon's binding moves
them (those of one loop pass in one sendmmsg, arriving ones drained with
recvmmsg). Each
repetition runs the raw sender and the engine in turn (the order
alternates), so each ratio compares runs made moments apart. A run's rate
is that of its slowest receiver: messages delivered, all of them and in
order, per second from its first delivery to its last. The table gives the
median rate of each kind and the median, minimum and maximum of the
per-repetition ratio, and the engine sender's peak resident memory and the
most its broadcast history held.

Losses are nftables drop rules on every receiver's input; the engine runs
on its default tuning unless --tune says otherwise.
"""

import argparse
import os
import statistics
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
import lumotool  # noqa: E402
import netbed  # noqa: E402

PORT = 7630


def run(tool, sender, receivers, size, count, rx_args, tx_args, limit=120):
    """One sender and its receivers: (slowest rate, sender's memory line)."""
    rxs = [lumotool.start(tool, host, "receiver", PORT, "--quiet", *rx_args, limit=limit)
           for host in receivers]
    tx = lumotool.start(tool, sender, "sender", PORT, "--quiet", "--send", str(count), "--size", str(size),
                        "--warmup", "20", *tx_args, limit=limit)
    lumotool.release(tx, rxs)
    rates = []
    for rx in rxs:
        rx.wait(timeout=limit + 5)
        m = rx.wait_for(r"^(?:complete|idle) count=(\d+) seconds=([\d.]+)", timeout=1)
        bad = rx.wait_for(r"^done delivered=\d+ bad=(\d+)", timeout=1).group(1)
        if bad != "0":
            raise netbed.NetbedError(f"{bad} corrupted messages")
        delivered, seconds = int(m.group(1)), float(m.group(2))
        rates.append(delivered / seconds if seconds > 0 else 0.0)
    tx.stop()
    memory = tx.wait_for(r"^memory peak_kb=(\d+) history_max=(\d+)", timeout=5)
    return min(rates), (int(memory.group(1)), int(memory.group(2)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(TOP, "build", "tests", "netns", "lumo_udp_tool"))
    ap.add_argument("--count", type=int, default=100000, help="messages per run")
    ap.add_argument("--sizes", default="100,1400")
    ap.add_argument("--receivers", default="1,3")
    ap.add_argument("--losses", default="0")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--batch", type=int, default=64, help="messages the sender hands over per loop turn")
    ap.add_argument("--tune", action="append", default=[], help="engine tuning NAME=VALUE")
    args = ap.parse_args()
    ok, why = netbed.available()
    if not ok:
        sys.exit(f"lumo_netns_bench: {why}")
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"lumo_netns_bench: no tool at {args.tool} (build target lumo_udp_tool)")
    sizes = [int(s) for s in args.sizes.split(",")]
    if any(s > 1432 for s in sizes):
        sys.exit("lumo_netns_bench: sizes above 1432 bytes take several datagrams in the engine")
    counts = [int(s) for s in args.receivers.split(",")]
    losses = [int(s) for s in args.losses.split(",")]
    tuning = [w for t in args.tune for w in ("--tune", t)]
    batch = ["--batch", str(args.batch)]
    rx_common = ["--expect", str(args.count), "--linger", "0"]

    with netbed.Bed() as bed:
        sender = bed.host("alpha")
        others = [bed.host(name) for name in ("beta", "gamma", "delta")[:max(counts)]]
        print(f"{args.count} messages per run, {args.repeat} repetitions, Lumo {' '.join(args.tune) or 'default tuning'}")
        print("| bytes | receivers | loss % | UDP msg/s | Lumo msg/s | Lumo / UDP | sender peak RSS | history held |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for size in sizes:
            for n in counts:
                receivers = others[:n]
                for loss in losses:
                    raws, lumos, ratios, peak, held = [], [], [], 0, 0
                    for rep in range(args.repeat):
                        results = {}
                        for kind in (("raw", "lumo") if rep % 2 == 0 else ("lumo", "raw")):
                            for host in receivers:
                                host.loss(0 if kind == "raw" else loss, port=PORT)
                            if kind == "raw":
                                results[kind], _ = run(args.tool, sender, receivers, size, args.count,
                                                       ["--raw", "--idle", "300"] + rx_common, ["--raw"] + batch)
                            else:
                                results[kind], (kb, history) = run(
                                    args.tool, sender, receivers, size, args.count,
                                    ["--idle", "30000"] + rx_common + tuning, batch + tuning)
                                peak, held = max(peak, kb), max(held, history)
                        raws.append(results["raw"])
                        lumos.append(results["lumo"])
                        ratios.append(results["lumo"] / results["raw"] if results["raw"] else 0.0)
                    print(f"| {size} | {n} | {loss} | {statistics.median(raws):,.0f} | "
                          f"{statistics.median(lumos):,.0f} | {statistics.median(ratios):.2f} "
                          f"({min(ratios):.2f}-{max(ratios):.2f}) | {peak / 1024:.0f} MiB | "
                          f"{held / 1048576:.1f} MiB |", flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Bursts and steady streams across three hosts (network namespaces), a zpd
on each, for one or more daemon builds side by side in one run. A raw
link-protocol client (tools/zplinkraw, of the first build given) publishes
on host 1 and listens on hosts 2 and 3; only the daemon changes between
builds. Run by hand, as root:

  bench/burst_netns_bench.py --build NAME=BUILD_DIR [--build NAME=DIR]...
      [--burst N] [--loss-burst N] [--rate R] [--seconds S] [--size B]

Cases, each on fresh hosts:
- burst: N messages (100,000) of 100 bytes as fast as the publisher goes;
  each listener gets 60 s;
- loss: N messages (20,000) of 100 bytes with 10 % of the datagrams lost
  on the way into both listeners' hosts, default tuning; 120 s;
- steady: R messages a second (20,000) of B bytes (200) for S seconds (60)
  with 1 % lost on the way into host 2; S + 60 s.

For each listener: messages delivered (once, in order: numbers skipped and
out of order are counted apart), the DATALOSS and SLOWCONSUMER advisories
it was sent, latency from sending to arrival (percentiles, ms; the hosts
share the machine's clock) and the datagrams its host's kernel dropped for
a full receive buffer (/proc/net/snmp, Udp RcvbufErrors, in the
namespace).
"""

import argparse
import os
import re
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
import netbed  # noqa: E402

LINK = "tcp:7650"
SERVICE = "7651"


def rcvbuf_errors(host):
    lines = [l.split() for l in host.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
             if l.startswith("Udp:")]
    return int(dict(zip(lines[0][1:], lines[1][1:]))["RcvbufErrors"])


def start_daemon(host, zpd, raw):
    host.spawn([zpd, "-foreground", "-listen", LINK], name="zpd")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if host.run([raw, "--no-start", "--max-time", "5", LINK, "quit"], check=False).returncode == 0:
            return
        time.sleep(0.1)
    raise netbed.NetbedError(f"zpd on {host.name} does not answer")


def client(raw, host, limit, *commands, name):
    init = [f"init userid=bench service={SERVICE} network=", "wait 1",
            f"init userid=bench service={SERVICE} network= session={host.host_id()}.{name}",
            "waitfor ZPD.CONNECTED"]
    return host.spawn([raw, "--no-start", "--max-time", str(limit), LINK] + init + list(commands),
                      name=name)


def one_case(zpd, raw, count, size, rate, limit, losses):
    """(per listener: a result dict), sender's seconds."""
    with netbed.Bed() as bed:
        hosts = [bed.host(n) for n in ("alpha", "beta", "gamma")]
        for h in hosts:
            start_daemon(h, zpd, raw)
        receivers = hosts[1:]
        # One waitfor lasts 30 s at most: wait for every 100,000th too.
        waits = [f"waitfor seq S.Q {n} " for n in list(range(100000, count, 100000)) + [count]]
        rxs = [client(raw, h, limit + 30, "listen S.Q", "listen _ZP.ERROR.SYSTEM.>", "echo ready",
                      *waits, "run 200", "latency", "stats", name="rx")
               for h in receivers]
        for r in rxs:
            r.wait_for("^ready$", timeout=20)
        warm = [f"data W.X warm{i}" for i in range(10)] + ["run 300"]
        for h, percent in zip(receivers, losses):
            h.loss(percent, port=SERVICE)
        drops = [rcvbuf_errors(h) for h in receivers]
        tx = client(raw, hosts[0], limit + 30, *warm,
                    f"burst S.Q {count} {size}" + (f" {rate}" if rate else ""), "run 2000", name="tx")
        sent = float(tx.wait_for(r"^sent count=\d+ seconds=([\d.]+)", timeout=limit + 30).group(1))
        results = []
        for h, r, before in zip(receivers, rxs, drops):
            r.wait(timeout=limit + 35)
            out = r.output()
            stats = re.search(r"^stats S\.Q count=(\d+) last=\d+ gaps=(\d+) disorder=(\d+) bad=(\d+)$",
                              out, re.M)
            late = re.search(r"^latency S\.Q count=\d+ p50=([\d.]+) p90=([\d.]+) p99=([\d.]+) "
                             r"max=([\d.]+)$", out, re.M)
            # Without a stats line (the wait ran out) count the arrivals.
            seqs = len(re.findall(r"^seq S\.Q ", out, re.M))
            results.append({
                "host": h.name,
                "delivered": int(stats.group(1)) if stats else seqs,
                "skipped": int(stats.group(2)) if stats else None,
                "disorder": int(stats.group(3)) if stats else None,
                "dataloss": len(re.findall(r"DATALOSS", out)),
                "slow": len(re.findall(r"SLOWCONSUMER", out)),
                "latency": tuple(float(g) for g in late.groups()) if late else None,
                "kernel drops": rcvbuf_errors(h) - before,
            })
        return results, sent


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, help="NAME=BUILD_DIR")
    ap.add_argument("--burst", type=int, default=100000)
    ap.add_argument("--loss-burst", type=int, default=20000)
    ap.add_argument("--rate", type=int, default=20000)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--size", type=int, default=200)
    ap.add_argument("--only", action="append", help="burst, loss or steady")
    args = ap.parse_args()
    ok, why = netbed.available()
    if not ok:
        sys.exit(f"cannot run: {why}")
    builds = [b.split("=", 1) for b in args.build]
    raw = os.path.join(builds[0][1], "tools", "zplinkraw")
    cases = [
        ("burst", args.burst, 100, 0, 60, (0, 0)),
        ("loss", args.loss_burst, 100, 0, 120, (10, 10)),
        ("steady", args.rate * args.seconds, args.size, args.rate, args.seconds + 60, (1, 0)),
    ]
    print("| case | build | listener | delivered | skipped, disordered | DATALOSS, SLOWCONSUMER "
          "| latency p50 / p90 / p99 / max ms | kernel drops | sender s |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for name, count, size, rate, limit, losses in cases:
        if args.only and name not in args.only:
            continue
        for label, build in builds:
            zpd = os.path.join(build, "daemon", "zpd")
            results, sent = one_case(zpd, raw, count, size, rate, limit, losses)
            for r in results:
                late = " / ".join(f"{v:.1f}" for v in r["latency"]) if r["latency"] else "-"
                order = f"{r['skipped']}, {r['disorder']}" if r["skipped"] is not None else "-"
                print(f"| {name} {count:,} | {label} | {r['host']} | {r['delivered']:,} | {order} "
                      f"| {r['dataloss']}, {r['slow']} | {late} | {r['kernel drops']:,} | {sent:.1f} |",
                      flush=True)


if __name__ == "__main__":
    main()

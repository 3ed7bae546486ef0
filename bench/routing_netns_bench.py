#!/usr/bin/env python3
"""Messages per second from a publisher on one network to a listener on
another through two zprds, beside the same publisher and listener on one
network, in the same run. Run by hand, as root:

  cmake --build build-rel --target routing_netns_bench
  build-rel/bench/routing_netns_bench [--count N] [--size S] [--repeat R]
      [--batch N] [--limit S]

(that wrapper runs this script with the programs built.)

Networks east and west are joined by an IP router host. "reast" and
"rwest" run zprd, neighbours of each other; "ceast" runs zpd on east. The
publisher is zpsend on reast (a local client of its zprd), sending --count
messages of --size bytes, --batch (2,000) per zpsend run. One network: zplisten on ceast, one
Lumo broadcast hop away. Two networks: zplisten on rwest, the messages
routed point-to-point from zprd to zprd. A rate is the count over the time
from the start of zpsend to the last message printed by the listener; the
best of --repeat runs is kept. A run whose listener has not printed every
message within --limit seconds (300) counts what it printed: "n of count"
in place of the rate.
"""

import argparse
import os
import random
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "netns"))
sys.path.insert(0, os.path.join(TOP, "tests", "examples"))
import exampletest as ex  # noqa: E402
import netbed  # noqa: E402

BATCH = 2000  # messages per zpsend run


class Site:
    def __init__(self, host, daemon, service, bindir, extra=()):
        self.host, self.bindir = host, bindir
        port = random.randint(20000, 30000)
        self.env = ["env", f"ZPTEST_LINK=tcp:{host.addr()}:{port}", f"ZPTEST_SERVICE={service}"]
        self.daemon = host.spawn([daemon, "-listen", f"tcp:{port}", "-permanent"] + list(extra)
                                 + ["-foreground"], name=os.path.basename(daemon))

    def start(self, program, *args):
        return self.host.spawn(self.env + [os.path.join(self.bindir, program)] + list(args),
                               name=program)

    def run(self, path, args, timeout=120, env=None):
        extra = [f"{k}={v}" for k, v in (env or {}).items()]
        done = self.host.run(self.env + extra + [path] + list(args), timeout=timeout, check=False)
        return done.returncode, done.stdout, done.stderr


def rate(sender, listener_site, subject, texts, limit, batch):
    """Messages per second of one run, or the messages that arrived within
    limit when not all did (negated): zpsend on sender, zplisten waiting."""
    sync = f"SYNC.{random.randint(0, 1 << 30)}"
    proc = listener_site.start("zplisten", subject, sync)
    try:
        at = ex.sync(sender, os.path.join(sender.bindir, "zpsend"), proc, sync, timeout=limit,
                     expect=r'message="{marker}"\n')
        start = time.monotonic()
        for first in range(0, len(texts), batch):  # a command line holds so many
            status, _, err = sender.run(os.path.join(sender.bindir, "zpsend"),
                                        [subject] + texts[first:first + batch], timeout=limit)
            if status != 0:
                raise RuntimeError(f"zpsend failed: {err}")
        deadline = start + limit
        while proc.output().count("\n", at) < len(texts):
            if time.monotonic() > deadline:
                return -proc.output().count("\n", at)
            time.sleep(0.005)
        return len(texts) / (time.monotonic() - start)
    finally:
        proc.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the example test builds")
    parser.add_argument("--zprd", required=True)
    parser.add_argument("--zpd", required=True)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--batch", type=int, default=BATCH)
    parser.add_argument("--limit", type=int, default=300)
    args = parser.parse_args()
    ok, why = netbed.available()
    if not ok:
        sys.exit(f"needs network namespaces: {why}")
    service = str(random.randint(ex.UdpService.LOW, ex.UdpService.HIGH))
    texts = [f"{n:08d}".ljust(args.size, "x") for n in range(args.count)]
    with netbed.Bed() as bed:
        east, west = bed.network("east"), bed.network("west")
        ipr = bed.host("ipr", [east, west], forward=True)
        hosts = {name: bed.host(name, [net]) for name, net in
                 (("reast", east), ("rwest", west), ("ceast", east))}
        for name in ("reast", "rwest"):
            bed.route(hosts[name], ipr)
        subjects = ["BENCH.>", "SYNC.>"]
        reast = Site(hosts["reast"], args.zprd, service, args.bin,
                     ["-neighbor", f"{hosts['rwest'].addr()}:{service}"] + subjects)
        rwest = Site(hosts["rwest"], args.zprd, service, args.bin,
                     ["-neighbor", f"{hosts['reast'].addr()}:{service}"] + subjects)
        ceast = Site(hosts["ceast"], args.zpd, service, args.bin)
        time.sleep(3)  # the handshake and the daemons' host advisories
        paths = {"one network (zpd, broadcast)": (ceast, "BENCH.ONE"),
                 "two networks (two zprd)": (rwest, "BENCH.TWO")}
        best = {name: None for name in paths}
        for _ in range(args.repeat):
            for name, (site, subject) in paths.items():
                r = rate(reast, site, subject, texts, args.limit, args.batch)
                best[name] = r if best[name] is None else max(best[name], r)
        print(f"| path ({args.count} messages of {args.size} bytes) | messages per second |")
        print("|---|---:|")
        for name, value in best.items():
            shown = f"{value:,.0f}" if value > 0 else f"{-value:,} of {args.count:,} arrived"
            print(f"| {name} | {shown} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Zephyl beside NATS on one machine, in one run. Run by hand, as root:

  bench/nats/setup.sh                      # nats-server and libnats-dev
  cmake --build build-rel --target nats_compare
  build-rel/bench/nats/nats_compare [--repeat R] [--scale F]

(that wrapper runs this script with the built programs' folder and zpd).

Each system runs on this host: zpd with one publisher and one or ten
subscribers, nats-server with the same. Measured, --repeat repetitions (at
least five) of each case, the raw datagrams, Zephyl and NATS taking turns
within every repetition (the order rotating from one to the next):

- one publisher to one subscriber, 16, 256 and 4096-byte messages: the
  messages per second the subscriber received, first to last;
- one publisher to ten subscribers (256 bytes): the slowest subscriber's
  rate;
- request and reply round trips (16 bytes), one at a time: p50 and p99;
- beside them the raw rate of UDP broadcast datagrams of the same size on
  this machine, since every message Zephyl publishes also leaves its
  daemon as one broadcast datagram.

Both publishers keep at most a window of messages ahead of their slowest
subscriber (bench_common.h), so what counts is what is received; any
message lost is reported in its own column (the sum over all repetitions).
Each figure is the median of the repetitions; each ratio is the median of
the per-repetition ratios, with their minimum and maximum beside it.

As root the whole run takes a network namespace of its own (loopback only),
so it meets no test or other daemon of the machine.
"""

import argparse
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

LIMIT = 120  # seconds any one program may run


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Procs:
    """Every process the run starts, killed at the end."""

    def __init__(self):
        self.procs = []
        self.logdir = tempfile.mkdtemp(prefix="zpnats-")

    def start(self, argv, name):
        log = open(os.path.join(self.logdir, f"{len(self.procs)}.{name}"), "w+")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        p.log = log
        self.procs.append(p)
        return p

    @staticmethod
    def output(p):
        p.log.flush()
        with open(p.log.name) as f:
            return f.read()

    def wait_line(self, p, pattern, timeout=LIMIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.output(p), re.M)
            if m:
                return m
            if p.poll() is not None and not re.search(pattern, self.output(p), re.M):
                raise RuntimeError(f"{p.args[0]} ended without /{pattern}/:\n{self.output(p)}")
            time.sleep(0.01)
        raise RuntimeError(f"{p.args[0]}: no /{pattern}/ within {timeout} s:\n{self.output(p)}")

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.log.close()
        shutil.rmtree(self.logdir, ignore_errors=True)


def fields(line):
    return {k: v for k, v in re.findall(r"(\w+)=(\S+)", line)}


class Bench:
    def __init__(self, args):
        self.bin, self.zpd, self.args = args.bin, args.zpd, args
        self.procs = Procs()
        self.nats_url = f"nats://127.0.0.1:{free_port()}"
        self.procs.start(["nats-server", "-a", "127.0.0.1", "-p", self.nats_url.rsplit(":", 1)[1]], "nats-server")
        zport = free_port()
        self.service = str(random.randint(1025, 31999))
        self.procs.start([self.zpd, "-listen", f"tcp:{zport}", "-foreground"], "zpd")
        self.systems = {
            "zephyl": [os.path.join(self.bin, "zephyl_bench_client"), "{role}", f"link=tcp:{zport}",
                       f"service={self.service}"],
            "nats": [os.path.join(self.bin, "nats_bench_client"), "{role}", f"url={self.nats_url}"],
        }
        time.sleep(0.5)

    def argv(self, system, role, **kw):
        words = [w.replace("{role}", role) for w in self.systems[system]]
        return words + [f"{k}={v}" for k, v in kw.items()]

    def fanout(self, system, size, count, subs):
        """(slowest subscriber's rate, messages lost in all)."""
        tag = f"{system}{random.randrange(1 << 30)}"
        pub = self.procs.start(self.argv(system, "pub", tag=tag, count=count, size=size, subs=subs), "pub")
        rx = [self.procs.start(self.argv(system, "sub", tag=tag, count=count, id=i), f"sub{i}")
              for i in range(subs)]
        lines = [fields(self.procs.wait_line(p, r"^sub .*$").group(0)) for p in rx]
        pub.wait(timeout=LIMIT)
        rate = min(float(f["rate"]) for f in lines)
        lost = sum(int(f["lost"]) + int(f["missing"]) for f in lines)
        return rate, lost

    def rpc(self, system, count):
        tag = f"{system}{random.randrange(1 << 30)}"
        server = self.procs.start(self.argv(system, "rpcserver", tag=tag), "rpcserver")
        self.procs.wait_line(server, r"^ready")
        time.sleep(0.3)
        client = self.procs.start(self.argv(system, "rpcclient", tag=tag, count=count, warmup=count // 10,
                                            size=16), "rpcclient")
        f = fields(self.procs.wait_line(client, r"^rpc .*$").group(0))
        server.terminate()
        return float(f["p50_us"]), float(f["p99_us"])

    def udp(self, size, count):
        port = free_port(socket.SOCK_DGRAM)
        udp = os.path.join(self.bin, "udp_rate")
        rx = self.procs.start([udp, "recv", f"port={port}", f"count={count}"], "udp-recv")
        self.procs.wait_line(rx, r"^ready")
        self.procs.start([udp, "send", f"port={port}", f"count={count}", f"size={size}"], "udp-send")
        return float(fields(self.procs.wait_line(rx, r"^udp received.*$").group(0))["rate"])


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def ratio_text(ratios):
    return f"{median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def take_turns(rep, sides):
    """Runs every side once, starting with a different one at each repetition."""
    names = list(sides)
    k = rep % len(names)
    results = {}
    for name in names[k:] + names[:k]:
        results[name] = sides[name]()
    return results


def fanout_case(bench, name, size, count, subs, repeat):
    reps = [take_turns(rep, {
        "raw": lambda: bench.udp(size, count),
        "zephyl": lambda: bench.fanout("zephyl", size, count, subs),
        "nats": lambda: bench.fanout("nats", size, count, subs),
    }) for rep in range(repeat)]
    raw = [r["raw"] for r in reps]
    zp = [r["zephyl"][0] for r in reps]
    nt = [r["nats"][0] for r in reps]
    return {
        "name": name, "raw": median(raw), "zephyl": median(zp), "nats": median(nt),
        "zp_raw": ratio_text([z / r for z, r in zip(zp, raw)]),
        "zp_nats": ratio_text([z / n for z, n in zip(zp, nt)]),
        "lost": (sum(r["zephyl"][1] for r in reps), sum(r["nats"][1] for r in reps)),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="folder of zephyl_bench_client, nats_bench_client and udp_rate")
    ap.add_argument("--zpd", required=True)
    ap.add_argument("--repeat", type=int, default=5, help="repetitions of each case (at least 5)")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every message count")
    ap.add_argument("--only", choices=["16", "256", "4096", "fanout", "rpc"], action="append",
                    help="run only these cases (repeatable)")
    ap.add_argument("--no-netns", action="store_true", help="run in the machine's own network")
    args = ap.parse_args()
    if args.repeat < 5:
        sys.exit("nats_compare: --repeat must be at least 5")
    if not shutil.which("nats-server"):
        sys.exit("nats_compare: no nats-server (run bench/nats/setup.sh)")
    if os.geteuid() == 0 and not args.no_netns and not os.environ.get("ZPNATS_INSIDE"):
        # A network namespace of its own, with its loopback up.
        argv = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                sys.executable] + sys.argv
        os.execvpe("unshare", argv, {**os.environ, "ZPNATS_INSIDE": "1"})

    n = lambda base: max(1000, int(base * args.scale))  # noqa: E731
    wanted = lambda case: args.only is None or case in args.only  # noqa: E731
    bench = Bench(args)
    rows, rpc = [], None
    try:
        for size, count in ((16, n(200000)), (256, n(200000)), (4096, n(50000))):
            if wanted(str(size)):
                rows.append(fanout_case(bench, f"1 to 1, {size} B", size, count, 1, args.repeat))
        if wanted("fanout"):
            rows.append(fanout_case(bench, "1 to 10, 256 B (slowest)", 256, n(50000), 10, args.repeat))
        if wanted("rpc"):
            rpc = [take_turns(rep, {"zephyl": lambda: bench.rpc("zephyl", n(20000)),
                                    "nats": lambda: bench.rpc("nats", n(20000))})
                   for rep in range(args.repeat)]
    finally:
        bench.procs.close()

    print(f"Medians of {args.repeat} repetitions; ratios: median (min-max) of the per-repetition ratios.")
    print()
    if rows:
        print("| run | raw UDP broadcast dgram/s | Zephyl msg/s | Zephyl / raw | NATS msg/s | "
              "Zephyl / NATS | lost (Zephyl, NATS) |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for r in rows:
            print(f"| {r['name']} | {r['raw']:,.0f} | {r['zephyl']:,.0f} | {r['zp_raw']} | "
                  f"{r['nats']:,.0f} | {r['zp_nats']} | {r['lost'][0]}, {r['lost'][1]} |")
    if rpc:
        zp = [r["zephyl"] for r in rpc]
        nt = [r["nats"] for r in rpc]
        print()
        print("| request/reply round trip (16 B) | p50 us | p99 us |")
        print("|---|---:|---:|")
        print(f"| Zephyl (zp_Rpc, inbox closed per answer) | {median(p for p, _ in zp):.1f} | "
              f"{median(p for _, p in zp):.1f} |")
        print(f"| NATS (natsConnection_Request) | {median(p for p, _ in nt):.1f} | "
              f"{median(p for _, p in nt):.1f} |")
        print(f"| Zephyl / NATS, per repetition | {ratio_text([z[0] / x[0] for z, x in zip(zp, nt)])} | "
              f"{ratio_text([z[1] / x[1] for z, x in zip(zp, nt)])} |")


if __name__ == "__main__":
    main()

"""zpcache updates per second through the daemon, on one host.

  zpcache_bench.py ZPD ZPCACHE PROBE [--count N] [--subjects K] [--size B]

One zpd, one zpcache on a fresh store in /tmp listening to "B.*", and one
publisher (zpcache_probe burst) sending N string updates round-robin over K
subjects. The clock runs from the start of the burst until a last update on
a sentinel subject has been stored, which a new listener then receives as
its initial value: zpcache handles the daemon's messages in order, so every
update before it has been handled by then. The rate counts the updates
zpcache stored (its closing line), which is fewer than were sent when the
daemon dropped some for a slow consumer. Prints one table row: sent,
stored, subjects, seconds, stored per second.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from zpd_harness import Daemon  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("zpd")
    ap.add_argument("zpcache")
    ap.add_argument("probe")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--subjects", type=int, default=100)
    args = ap.parse_args()
    rounds = args.count // args.subjects
    with tempfile.TemporaryDirectory(prefix="zpcache-bench.") as d, Daemon(args.zpd) as zpd:
        store = os.path.join(d, "bench.db")
        base = [args.probe, str(zpd.port), zpd.spec]
        err = open(os.path.join(d, "err"), "w")
        cache = subprocess.Popen([args.zpcache, "-store", store, "-service", str(zpd.port),
                                  "-daemon", zpd.spec, "-sync", "3600", "B.*"], stderr=err)
        try:
            deadline = time.monotonic() + 10
            while "Beginning" not in open(err.name).read():
                if time.monotonic() > deadline or cache.poll() is not None:
                    sys.exit("zpcache did not start")
                time.sleep(0.02)
            start = time.monotonic()
            subprocess.run(base + ["burst", "B", str(args.subjects), str(rounds)], check=True,
                           timeout=600)
            subprocess.run(base + ["send", "B.end", "string", "end"], check=True, timeout=60)
            out = subprocess.run(base + ["listen", "B.end", "1", "600"], check=True, timeout=660,
                                 capture_output=True, text=True)
            took = time.monotonic() - start
            if '"end"' not in out.stdout:
                sys.exit(f"no sentinel: {out.stdout}")
        finally:
            cache.terminate()
            cache.wait(timeout=30)
        total = rounds * args.subjects + 1
        stored = [l for l in open(err.name).read().splitlines() if " updates " in l]
        stored = int(stored[-1].split()[1]) if stored else 0
        print(f"| {total} | {stored} | {args.subjects} | {took:.2f} | {stored / took:,.0f} |")


if __name__ == "__main__":
    main()

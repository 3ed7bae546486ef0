"""zpcache across hosts: a value cached on one host reaches a listener on
another, through both daemons' network session. Two hosts in network
namespaces (tests/netns/netbed.py); root only, skipped (77) elsewhere.

  test_zpcache_netns.py ZPD ZPCACHE PROBE
"""

import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "netns"))
sys.path.insert(0, os.path.join(here, "..", "support"))
import netbed  # noqa: E402
from zpd_harness import reserve_port  # noqa: E402

ZPD, ZPCACHE, PROBE = sys.argv[1:4]


def wait_err(proc, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(proc.err_path, errors="replace") as f:
            if text in f.read():
                return
        if not proc.running():
            raise netbed.NetbedError(f"{proc.name} ended before printing {text!r}")
        time.sleep(0.05)
    raise netbed.NetbedError(f"{proc.name}: no {text!r} within {timeout} s")


def main():
    ok, why = netbed.available()
    if not ok:
        print(f"skipped: {why}")
        return netbed.SKIP
    port = reserve_port()
    with netbed.Bed() as bed:
        lan = bed.network("lan")
        alpha, beta = bed.host("alpha", [lan]), bed.host("beta", [lan])
        for host in (alpha, beta):
            host.spawn([ZPD, "-foreground", "-listen", f"tcp:{port}"], name="zpd")
        # Clients name the host, so that the library never starts a daemon.
        spec = {h.name: f"tcp:{h.addr()}:{port}" for h in (alpha, beta)}
        for host in (alpha, beta):
            # The daemon is there once a probe can connect.
            for _ in range(100):
                if host.run([PROBE, str(port), spec[host.name], "send", "WARM", "string", "up"],
                            check=False, timeout=10).returncode == 0:
                    break
                time.sleep(0.1)
            else:
                raise netbed.NetbedError(f"zpd on {host.name} never answered")
        store = os.path.join(bed.logdir, "alpha-cache.db")
        cache = alpha.spawn([ZPCACHE, "-store", store, "-service", str(port), "-daemon",
                             spec["alpha"], "-sync", "1", "A.*"], name="zpcache")
        wait_err(cache, "Beginning", 15)
        alpha.run([PROBE, str(port), spec["alpha"], "send", "A.B", "string", "from-alpha"], timeout=15)
        wait_err(cache, "sync'd, 1 update", 15)
        # A listener on the other host gets the value through its inbox:
        # the listen advisory crosses to alpha, the value comes back
        # point-to-point. Broadcasts of a new session may be lost before the
        # hosts know each other, so the listen is tried a few times.
        for attempt in range(5):
            out = beta.run([PROBE, str(port), spec["beta"], "listen", "A.B", "1", "5"], timeout=30)
            lines = out.stdout.splitlines()
            if lines:
                break
        else:
            bed.dump_logs()
            print("no initial value reached beta")
            return 1
        subject, typ, size, value = lines[0].split(" ", 3)
        if not subject.startswith("_INBOX.") or (typ, size, value) != ("8", "11", '"from-alpha"'):
            bed.dump_logs()
            print(f"unexpected: {lines}")
            return 1
        print(f"attempts: {attempt + 1}; passed")
        return 0


if __name__ == "__main__":
    sys.exit(main())

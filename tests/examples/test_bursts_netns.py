#!/usr/bin/env python3
"""Bursts across hosts: three hosts in network namespaces, a zpd on each,
zpsend on alpha as fast as it can, zplisten on beta and gamma.

  test_bursts_netns.py <dir of the test builds> <zpd> [unittest args]

- 100,000 messages: both listeners print every one, once, in order,
  within 60 s, and hear of no slow consumer or lost data;
- 20,000 messages with 10 % of the datagrams lost on the way into both
  listeners' hosts, default tuning: the same within 120 s;
- the daemons' network sockets hold 8 MiB received and 4 MiB to send.

Exit status 77 (skipped) without root or network namespaces.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_examples_netns as across  # noqa: E402


class Bursts(across.ThreeHosts):
    def burst(self, subject, count, limit, loss=0):
        listeners = [self.listen(name, "zplisten", subject) for name in ("beta", "gamma")]
        self.lossy(loss)
        try:
            texts = [f"b{n:06d}" for n in range(count)]
            status, _, err = self.runners["alpha"].run(across.PROGRAMS.path("zpsend"),
                                                       [subject] + texts, timeout=limit)
            # A sender that outruns its link is warned (WARN CLIENT.FASTPRODUCER);
            # only an error would mean a message dropped.
            self.assertEqual(0, status)
            self.assertNotIn("_ZP.ERROR", err)
            self.expect_all(listeners, subject, texts, limit)
            for proc, _ in listeners:  # unhandled advisories go to standard error
                with open(proc.err_path) as err:
                    self.assertNotIn("_ZP.ERROR", err.read(), proc.host.name)
            if loss:
                self.assertGreater(sum(self.runners[n].host.rule_count("loss")
                                       for n in ("beta", "gamma")), 0)
        finally:
            self.lossy(0)

    def test_100000_at_full_speed(self):
        self.burst("BURST.FULL", 100000, 60)

    def test_20000_under_10_percent_loss(self):
        self.burst("BURST.LOSS", 20000, 120, loss=10)

    def test_network_sockets_hold_megabytes(self):
        # ss shows what the kernel reserves: twice what was asked for.
        for name in ("alpha", "beta", "gamma"):
            host = self.runners[name].host
            out = host.run(["ss", "-uamnH", f"sport = :{self.service}"]).stdout
            sizes = re.search(r"skmem:\(r\d+,rb(\d+),t\d+,tb(\d+),", out)
            self.assertIsNotNone(sizes, out)
            self.assertEqual((2 * 8 << 20, 2 * 4 << 20), tuple(int(g) for g in sizes.groups()), name)


if __name__ == "__main__":
    across.run(__doc__)

#!/usr/bin/env python3
"""Runs a program while a zpd of its own runs, on a port of the test's own.

  with_zpd.py ZPD PROGRAM [ARG...]

In the arguments "{spec}" stands for the daemon's link specification
("tcp:<port>") and "{service}" for the port, which also serves as the UDP
service. The program's standard output and error pass through; the exit
status is the program's (bounded to 60 s), 1 when the daemon fails.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zpd_harness as h  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    zpd, argv = sys.argv[1], sys.argv[2:]
    with h.Daemon(zpd) as daemon:
        argv = [a.replace("{spec}", daemon.spec).replace("{service}", str(daemon.port)) for a in argv]
        try:
            return subprocess.run(argv, timeout=60).returncode
        except subprocess.TimeoutExpired:
            print(f"with_zpd: {argv[0]} still running after 60 s", file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main())

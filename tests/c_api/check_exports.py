"""Checks the dynamic symbols of a shared flavour of the client library.

  check_exports.py LIB [--undefined NAME...] [--absent NAME...]

Every symbol the library defines for others must be a public name of
include/zephyl/ (the zp_, zpmsg_, zpadv_, zpdadv_ and zpevm_ prefixes and
_zp_sharedEvmContext). Of the library's own names, exactly the --undefined
ones must be left for the application to supply; the --absent ones must be
neither defined nor needed. Exit status 0 when all holds, 1 otherwise.
"""

import re
import subprocess
import sys

PUBLIC = re.compile(r"^(zp_|zpmsg_|zpadv_|zpdadv_|zpevm_)\w+$|^_zp_sharedEvmContext$")
OURS = re.compile(r"^(zp|_zp|subj|subList|assoc|idict|listOp_|DS|lumo_|bs)")


def symbols(lib, which):
    out = subprocess.run(["nm", "-D", which, lib], check=True, capture_output=True, text=True)
    return {line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()}


def main(argv):
    lib, args = argv[1], argv[2:]
    groups = {"--undefined": [], "--absent": []}
    current = None
    for a in args:
        if a in groups:
            current = groups[a]
        else:
            current.append(a)
    defined = symbols(lib, "--defined-only")
    undefined = symbols(lib, "--undefined-only")
    problems = []
    for name in sorted(defined):
        if not PUBLIC.match(name):
            problems.append(f"exports a name that is not public: {name}")
    ours_undefined = {n for n in undefined if OURS.match(n)}
    wanted = set(groups["--undefined"])
    if ours_undefined != wanted:
        problems.append(f"leaves undefined {sorted(ours_undefined)}, expected {sorted(wanted)}")
    for name in groups["--absent"]:
        if name in defined or name in undefined:
            problems.append(f"carries {name}, which it must not")
    for p in problems:
        print(f"{lib}: {p}")
    print(f"{lib}: {len(defined)} names exported, {len(ours_undefined)} left to the application")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

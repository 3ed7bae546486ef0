#!/usr/bin/env python3
"""zprd's command-line errors, as a table: each command line, what zprd
prints on standard error, and its exit status.

  test_zprd_cmdline.py <zprd>

Every case ends during the command line or the routing set-up, before or
1 ms after the master port opens on a port the kernel chose.
"""

import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ZPRD = None
USAGE = "zprd: The command line was not specified correctly.\n"


def subject_of_internal_length(length):
    """A two-token subject whose internal form is length bytes: 3 for the
    header and 2 per token beside the characters."""
    first = (length - 7) // 2
    return "a" * first + "." + "b" * (length - 7 - first)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CommandLine(unittest.TestCase):
    def run_zprd(self, *args):
        done = subprocess.run(["zprd"] + list(args), executable=ZPRD, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=20)
        return done.returncode, done.stderr

    def param_file(self, text):
        f = tempfile.NamedTemporaryFile("w", suffix=".params", delete=False)
        f.write(text)
        f.close()
        self.addCleanup(os.unlink, f.name)
        return f.name

    def test_errors(self):
        second = self.param_file("-permanent\n-file /dev/null\n")
        cases = [
            (["-file"], "zprd: -file requires a file name to follow\n" + USAGE),
            (["-file", "/dev/null", "-permanent"],
             "zprd: -file must be the last thing on the command line\n" + USAGE),
            (["-file", second], "zprd: Only one -file permitted.\n" + USAGE),
            (["-file", "/nonexistent/params"],
             "zprd: Unable to read parameters from /nonexistent/params\nzprd: Out of Memory\n"),
            (["-listen"], "zprd: -listen requires an argument\n" + USAGE),
            (["-neighbor"], USAGE),
            (["-all-neighbors"], USAGE),
            (["-all-neighbors", "-permanent"], USAGE),
            (["-all-neighbors", "A.>", "-all-neighbors", "B.>"],
             "zprd: -all-neighbors must be the first routing parameter.\n" + USAGE),
            (["-bogus"], "zprd: -bogus is not a valid command line option.\n" + USAGE),
            (["-neighbor", "hostA", "A..B"], "zprd: Bad subject name: A..B\n"),
        ]
        # A subject of a neighbour specification takes at most 500 bytes in
        # internal form, however long the text limit is.
        for length in (501, 703, 1000):
            subject = subject_of_internal_length(length)
            cases.append((["-neighbor", "hostA", "-import", "A.>", subject],
                          f"zprd: Bad subject name: {subject}\n"))
        for args, err in cases:
            self.assertEqual((1, err), self.run_zprd(*args), args)

    def test_neighbour_errors_at_set_up(self):
        listen = ["-listen", f"tcp:127.0.0.1:{free_port()}", "-foreground"]
        cases = [
            (["-neighbor", "no-such-host.invalid", "A.>"],
             'zprd: unknown host "no-such-host.invalid".\n'),
            (["-neighbor", "127.0.0.2:40000", "A.>"], 'zprd: invalid service "40000"\n'),
            # The longest subject still passes the command line.
            (["-neighbor", "no-such-host.invalid", subject_of_internal_length(500)],
             'zprd: unknown host "no-such-host.invalid".\n'),
        ]
        # A neighbour must be one host: none of these is, on the loopback
        # network (whose broadcast address is 127.255.255.255).
        service = str(random.randint(1025, 31999))
        for address in ["0.0.0.0", "255.255.255.255", "127.255.255.255", "224.0.0.1",
                        "239.255.255.250"]:
            cases.append((["-neighbor", f"{address}:{service}:lo", "A.>"],
                          f'zprd: unknown host "{address}".\n'))
        for args, err in cases:
            self.assertEqual((1, err), self.run_zprd(*(listen + args)), args)

    def test_same_neighbour_twice_is_one_peer(self):
        # Both specifications reach 127.0.0.2 through the same session: one
        # peer, with a warning, and one first alive message, not two. The
        # session is on the loopback interface: nothing leaves the machine.
        service = str(random.randint(1025, 31999))
        proc = subprocess.Popen(["zprd", "-listen", f"tcp:127.0.0.1:{free_port()}", "-debug", "4096",
                                 "-neighbor", f"127.0.0.2:{service}:lo", "A.>",
                                 "-neighbor", f"127.0.0.2:{service}:lo", "B.>"],
                                executable=ZPRD, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)
        finally:
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=20)
        self.assertEqual(0, proc.returncode)
        self.assertEqual("zprd: neighbour 127.0.0.2 is named twice on one network; its lists are "
                         "merged\n", err)
        self.assertEqual(1, out.count("Sending alive to router at 127.0.0.2\n"), out)
        self.assertEqual(1, out.count("Sending bye to router at 127.0.0.2\n"), out)

    def test_parameter_file_words(self):
        # Quotes group a word and may stand anywhere in it; the file's words
        # stand for -file and its name, after the words before it.
        path = self.param_file('-neighbor\thostA   "A.B C" \'x\'"..y"\n')
        self.assertEqual((1, "zprd: Bad subject name: x..y\n"), self.run_zprd("-file", path))
        path = self.param_file("-permanent")
        self.assertEqual((1, "zprd: -bogus is not a valid command line option.\n" + USAGE),
                         self.run_zprd("-bogus", "-file", path))

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ZPRD = sys.argv.pop(1)
    unittest.main(verbosity=2)

"""zpcache as a process with the real daemon, on one host.

  test_zpcache.py ZPD ZPCACHE PROBE RAW CASE

Each case starts its own zpd on ports no other test uses (zpd_harness), its
own zpcache on a store in a fresh directory, and zpcache_probe to publish
and listen (RAW, the raw link client, for what the library would refuse to
send); everything is ended when the case ends. Exit status 0 when the
case passes, 1 when it fails.
"""

import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zpd_harness import (INT, MSG, STRING, SUBJECT, Daemon, Failure, Raw, check,  # noqa: E402
                         field, message, reserve_port, run_cases, string, subj, wait_until)

ZPD, ZPCACHE, PROBE, RAW = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]


class Cache:
    """One zpcache; standard error goes to a file."""

    def __init__(self, daemon, store, args, sync=1, wait=True):
        self.err_path = store + f".{random.randrange(1 << 30)}.err"
        argv = [ZPCACHE, "-store", store, "-service", str(daemon.port), "-daemon", daemon.spec,
                "-sync", str(sync)] + list(args)
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                     stderr=open(self.err_path, "w"), stdin=subprocess.DEVNULL)
        if wait:
            self.wait_for(f"{ZPCACHE}: Beginning\n")

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for(self, text, timeout=10, count=1):
        def seen():
            if self.proc.poll() is not None and self.errors().count(text) < count:
                raise Failure(f"zpcache exited ({self.proc.returncode}): {self.errors()}")
            return self.errors().count(text) >= count
        wait_until(seen, timeout, repr(text))

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def probe(daemon, *args, timeout=30):
    out = subprocess.run([PROBE, str(daemon.port), daemon.spec] + [str(a) for a in args],
                         capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    check(out.returncode == 0, f"probe {args}: {out.stderr}")
    return out.stdout.splitlines()


def listen(daemon, subject, count=1, seconds=5):
    return probe(daemon, "listen", subject, count, seconds)


# ---- the store file, read as zpcache lays it out -----------------------------

def items(path):
    """Every item record in use (what measures as one): (record number,
    sequence, subject, type, value)."""
    with open(path, "rb") as f:
        data = f.read()
    out, off = [], 512
    while off + 32 <= len(data):
        magic, state, key, _, alloc, dlen, _ = struct.unpack(">IHhiIII", data[off:off + 24])
        check(magic == 0xB0FF012D and alloc % 512 == 0 and alloc > 0, f"bad header at {off}")
        if state == 2:
            break
        rec = data[off + 32:off + 32 + dlen]
        if state == 1 and key == 34 and dlen >= 512 and struct.unpack(">I", rec[:4])[0] + 512 == dlen:
            length, typ, seq = struct.unpack(">III", rec[:12])
            subject = rec[12:512].split(b"\0")[0].decode(errors="replace")
            out.append((off // 512, seq, subject, typ, rec[512:512 + length]))
        off += alloc
    return out


def latest(path):
    """subject -> (sequence, type, value) of the newest item of each subject."""
    best = {}
    for _, seq, subject, typ, value in items(path):
        if subject not in best or seq > best[subject][0]:
            best[subject] = (seq, typ, value)
    return best


def store_file(path, records):
    """Writes a store holding the given (key, data) records in use."""
    blob = struct.pack(">I", 0xF0AA32E7) + bytes(508)
    for key, data in records:
        alloc = (32 + len(data) + 511) // 512 * 512
        rec = struct.pack(">IHhiIII", 0xB0FF012D, 1, key, 0, alloc, len(data), 0x4F00FED2)
        rec += bytes(8) + data
        blob += rec + bytes(alloc - len(rec))
    blob += struct.pack(">IHhiIII", 0xB0FF012D, 2, 0, 0, 512, 0, 0xB07938A3) + bytes(488)
    with open(path, "wb") as f:
        f.write(blob)


def item(subject, typ, value, seq):
    head = struct.pack(">III", len(value), typ, seq) + subject.encode() + b"\0"
    return head + bytes(512 - len(head)) + value


class Setup:
    """A daemon and a store path in a fresh directory."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="zpcache-test.")
        self.store = os.path.join(self.dir, "cache.db")
        self.daemon = Daemon(ZPD)
        return self

    def __exit__(self, *exc):
        self.daemon.close()
        subprocess.run(["rm", "-rf", self.dir])


# ---- cases ---------------------------------------------------------------------

def last_value():
    with Setup() as s, Cache(s.daemon, s.store, ["A.*"]) as c:
        probe(s.daemon, "send", "A.B", "string", "hi")
        c.wait_for("sync'd, 1 update")
        lines = listen(s.daemon, "A.B")
        check(len(lines) == 1, f"one initial value: {lines}")
        subject, typ, size, value = lines[0].split(" ", 3)
        check(subject.startswith("_INBOX."), f"through the listener's inbox: {lines}")
        check((typ, size, value) == ("8", "3", '"hi"'), f"the stored value: {lines}")
        check(listen(s.daemon, "A.*", 1, 2) == [], "a wildcard listen gets nothing")
        check(latest(s.store)["A.B"] == (1, 8, b"hi\0"), "item on file")


def restart_and_sequence():
    with Setup() as s:
        with Cache(s.daemon, s.store, ["X.*"]) as c:
            probe(s.daemon, "send", "X.1", "int", "5")
            probe(s.daemon, "send", "X.2", "msg", "a=1")
            c.wait_for("sync'd, 2 update")
            check(c.stop() == 0, "exit 0")
        check({k: v[0] for k, v in latest(s.store).items()} == {"X.1": 1, "X.2": 2},
              f"sequence numbers: {latest(s.store)}")
        check(latest(s.store)["X.1"][2] == b"\0\0\0\5", "integers big-endian on file")
        with Cache(s.daemon, s.store, ["X.*"]) as c:
            check(listen(s.daemon, "X.2")[0].endswith("{ a=1}"), "message back after restart")
            probe(s.daemon, "send", "X.1", "int", "6")
            c.wait_for("sync'd, 1 update")
            check(latest(s.store)["X.1"][0] == 3, "sequence numbers go on above the stored")
            lines = listen(s.daemon, "X.1")
            check(lines[0].split(" ", 1)[1] == "11 4 6", f"integer back in host form: {lines}")


def merge():
    with Setup() as s, Cache(s.daemon, s.store, ["R", "-merge", "M", "-replace", "Q"]):
        probe(s.daemon, "send", "M", "msg", "a=1,b=2")
        probe(s.daemon, "send", "M", "msg", "b=3,c=4")
        probe(s.daemon, "send", "R", "msg", "a=1,b=2")
        probe(s.daemon, "send", "R", "msg", "b=3,c=4")
        probe(s.daemon, "send", "Q", "msg", "a=1")
        probe(s.daemon, "send", "Q", "msg", "b=2")
        check(listen(s.daemon, "M")[0].endswith(" { a=1 b=3 c=4}"), "merged")
        check(listen(s.daemon, "R")[0].endswith(" { b=3 c=4}"), "replaced")
        check(listen(s.daemon, "Q")[0].endswith(" { b=2}"), "replaced after -replace")
        probe(s.daemon, "send", "M", "string", "flat")
        check(listen(s.daemon, "M")[0].endswith(' 8 5 "flat"'), "a non-message replaces")


def duplicates():
    with Setup() as s:
        store_file(s.store, [(34, item("D.S", 8, b"nine\0", 9)),
                             (34, item("D.S", 8, b"seven\0", 7)),
                             (34, item("D.T", 8, b"three\0", 3)),
                             (34, b"\xee" * 600),          # no item: skipped with a line
                             (12, b"someone else's")])      # another key: ignored
        with Cache(s.daemon, s.store, ["D.*"]) as c:
            check(listen(s.daemon, "D.S")[0].endswith(' 8 5 "nine"'), "the higher sequence wins")
            check(listen(s.daemon, "D.T")[0].endswith(' 8 6 "three"'), "the other subject")
            check(f"{ZPCACHE}: Skipping record 7 of {s.store}: " in c.errors(), c.errors())
            probe(s.daemon, "send", "D.S", "string", "ten")
            c.wait_for("sync'd, 1 update")
            check(latest(s.store)["D.S"] == (10, 8, b"ten\0"), f"{latest(s.store)}")


def signals():
    for sig in (signal.SIGINT, signal.SIGTERM):
        with Setup() as s, Cache(s.daemon, s.store, ["A"]) as c:
            probe(s.daemon, "send", "A", "string", "x")
            c.wait_for("sync'd, 1 update")
            check(c.stop(sig) == 0, f"exit 0 on {sig}")
            check(c.errors().endswith(f"{ZPCACHE} exiting\n{ZPCACHE}: 1 updates 0 initial values served.\n"),
                  c.errors())


def daemon_restart():
    """Losing the daemon syncs the store at once (the periodic sync is an
    hour away). Once the daemon is back, zpcache serves again, and the
    listens it announces anew, whose advisories carry its own inbox as reply
    subject, leave no value sent to itself and no entry for its inbox."""
    with Setup() as s, Cache(s.daemon, s.store, ["A", "B"], sync=3600) as c:
        probe(s.daemon, "send", "A", "string", "before")
        check(listen(s.daemon, "A")[0].endswith(' 8 7 "before"'), "stored")
        s.daemon.stop()
        gone = f"{ZPCACHE}: The Zephyl daemon has exited, awaiting its return.\n"
        synced = f"{ZPCACHE}: {s.store} sync'd, 1 update,  0 per sec.\n"
        c.wait_for(synced)
        check(gone + synced in c.errors(), c.errors())
        s.daemon.close()
        s.daemon = Daemon(ZPD, port=s.daemon.port)
        # The library tries again every 15 s.
        c.wait_for(f"{ZPCACHE}: Reconnected to the daemon, execution continues.\n", timeout=40)
        probe(s.daemon, "send", "A", "string", "back")
        check(listen(s.daemon, "A")[0].endswith(' 8 5 "back"'), "serves again")
        check(sorted(latest(s.store)) == ["A"], f"entries: {sorted(latest(s.store))}")


def own_inbox():
    """An update sent to zpcache's own inbox, the reply subject of the
    advisory of its listen, reaches the same handler as the subject's
    updates and is stored under the inbox's subject."""
    with Setup() as s:
        watcher = subprocess.Popen([PROBE, str(s.daemon.port), s.daemon.spec, "reply",
                                    "_ZP.INFO.SYSTEM.LISTEN.START.A", "10"],
                                   stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        try:
            check(watcher.stdout.readline() == "ready\n", "watcher listening")
            time.sleep(0.2)
            with Cache(s.daemon, s.store, ["A"]) as c:
                inbox = watcher.stdout.readline().strip()
                check(inbox.startswith("_INBOX."), f"advisory reply: {inbox!r}")
                probe(s.daemon, "send", inbox, "string", "to-inbox")
                c.wait_for("sync'd, 1 update")
                check(latest(s.store) == {inbox: (1, 8, b"to-inbox\0")}, f"{latest(s.store)}")
                check(c.proc.poll() is None, "zpcache still runs")
        finally:
            watcher.kill()
            watcher.wait(timeout=10)


def initial(daemon, subject, seconds=5):
    """The value a new listener receives from zpcache, as an integer."""
    lines = probe(daemon, "initial", subject, seconds)
    check(len(lines) == 1 and lines[0].startswith("_INBOX."), f"{subject}: initial value {lines}")
    return int(lines[0].rsplit(" ", 1)[1].strip('"'))


def kill_under_load():
    """zpcache killed while updates pour in, again and again on one store:
    after each kill every subject holds a value that was sent, and the value
    a new listener gets after the restart is the one on file and no older
    than what a new listener had received from zpcache just before the
    kill (what zpcache served was stored)."""
    subjects, rounds, kills = 30, 300, 3
    watched = (0, 11, subjects - 1)
    with Setup() as s:
        with Cache(s.daemon, s.store, ["S.*"]) as c:
            probe(s.daemon, "burst", "S", subjects, 1)
            c.wait_for(f"sync'd, {subjects} update")
        for k in range(1, kills + 1):
            first = k * rounds  # every burst sends higher values than the one before
            with Cache(s.daemon, s.store, ["S.*"]) as c:
                load = subprocess.Popen([PROBE, str(s.daemon.port), s.daemon.spec, "burst", "S",
                                         str(subjects), str(rounds), str(first)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(random.uniform(0.05, 0.3))
                    before = {i: initial(s.daemon, f"S.{i}") for i in watched}
                    c.stop(signal.SIGKILL)
                finally:
                    load.wait(timeout=60)
            last = latest(s.store)
            check(sorted(last) == sorted(f"S.{i}" for i in range(subjects)),
                  f"kill {k}: every subject: {sorted(last)}")
            for subject, (_, typ, value) in last.items():
                check(typ == 8 and value.endswith(b"\0") and 0 <= int(value[:-1]) < first + rounds,
                      f"kill {k}: {subject}: {value!r} was never sent")
            with Cache(s.daemon, s.store, ["S.*"]):
                for i in watched:
                    after = initial(s.daemon, f"S.{i}")
                    check(after == int(last[f"S.{i}"][2][:-1]), f"kill {k}: S.{i} serves {after}")
                    check(after >= before[i],
                          f"kill {k}: S.{i} served {before[i]} before the kill, {after} after")


def exit_statuses():
    with Setup() as s:
        dead = reserve_port()
        cases = [
            ([], 4),
            (["-store"], 4),
            (["-bogus", "A"], 4),
            (["-sync", "99999999", "A"], 4),
            (["-elements"], 4),
            (["-store", s.dir, "A"], 3),
            (["-store", s.store, "-daemon", f"tcp:127.0.0.1:{dead}", "A"], 1),
            (["-store", s.store, "-service", str(s.daemon.port), "-daemon", s.daemon.spec,
              "-merge", "A", "-x"], 4),
        ]
        for args, status in cases:
            out = subprocess.run([ZPCACHE] + args, capture_output=True, text=True, timeout=30,
                                 stdin=subprocess.DEVNULL)
            check(out.returncode == status, f"{args}: {out.returncode}, wanted {status}: {out.stderr}")
            if status == 4:
                check(f"Usage: {ZPCACHE} [option]... subject...\n" in out.stderr, out.stderr)
        with Cache(s.daemon, s.store, ["A"]):
            second = Cache(s.daemon, s.store, ["A"], wait=False)
            check(second.proc.wait(timeout=30) == 3, "a second zpcache on the store: 3")
            check(f"{ZPCACHE}: Failed to open/create {s.store} "
                  "(The store is in use by another process).\n" in second.errors(),
                  second.errors())
        check(os.stat(s.store).st_mode & 0o777 == 0o600, "store made with mode 0600")


def data_loss_advisories():
    """The advisories of the daemon's condition, published by a raw client:
    each data-loss row prints its line with its own text, the in-bound
    point-to-point one and one without a "lost" count print nothing, a host
    text that lacks its NUL is passed over (nothing past the field is
    printed), the slow-consumer one prints its line, and the program goes
    on."""

    def advisory(subject, host, lost=7):
        fields = [field("host", STRING, host)]
        if lost is not None:
            fields.append(field("lost", INT, struct.pack("!i", lost)))
        data = message(*fields, field("after", STRING, string("TRAILING")))
        return message(field("mtype", STRING, string("A")), field("sub", SUBJECT, subj(subject)),
                       field("data", MSG, data))

    loss = "_ZP.ERROR.SYSTEM.DATALOSS."
    quiet = [advisory(loss + "INBOUND.PTP", string("ignored")),
             advisory(loss + "OUTBOUND.BCAST", string("uncounted"), lost=None),
             advisory(loss + "OUTBOUND.PTP", b"cut")]
    loud = [advisory(loss + "OUTBOUND.PTP", string("whole")),
            advisory(loss + "INBOUND.BCAST", string("bcast-in"), lost=3),
            advisory(loss + "OUTBOUND.BCAST", string("bcast-out"), lost=12),
            advisory("_ZP.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", string("slow"))]
    expected = [
        "7 (cumulative) outbound point-to-point messages to/from host whole have been lost.\n",
        "3 (cumulative) in-bound point-to-point messages to/from host bcast-in have been lost.\n",
        "12 (cumulative) outbound broadcast messages to/from host bcast-out have been lost.\n",
        "Data is arriving faster than it can be processed.\n",
    ]
    with Setup() as s, Cache(s.daemon, s.store, ["A"]) as c:
        status, lines = Raw(RAW, s.daemon).run(
            [f"init userid=tester service={s.daemon.port} network=", "wait 1"]
            + ["raw " + a.hex() for a in quiet + loud] + ["run 200"])
        check(status == 0, f"raw client: {status} {lines}")
        c.wait_for(f"{ZPCACHE}: {expected[-1]}")
        errors = c.errors()
        reported = errors[errors.index(f"{ZPCACHE}: Beginning\n"):].splitlines(keepends=True)[1:]
        check(reported == [f"{ZPCACHE}: {line}" for line in expected], errors)
        check(c.proc.poll() is None, "zpcache still runs")


CASES = {f.__name__: f for f in [last_value, restart_and_sequence, merge, duplicates, signals,
                                   daemon_restart, kill_under_load, exit_statuses,
                                   data_loss_advisories, own_inbox]}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))

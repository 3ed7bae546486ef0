"""The query inbox of zpd on one host, driven by raw link-protocol clients:
every kind of query with its answer read field by field, a long
subscriptions answer in parts, and queries that get no answer.

  test_hosts_query.py ZPD ZPLINKRAW CASE

Each case starts its own daemon on ports no other test uses and ends it.
Exit status 0 when the case passes, 1 when it fails.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zpd_harness import (OPAQUE, STRING, Daemon, Raw, check, host_id, own_address,  # noqa: E402
                         run_cases, string)
from query_wire import Querier, envelope, query, query_envelope  # noqa: E402

ZPD, RAW = sys.argv[1], sys.argv[2]
OWN_ID = host_id(own_address())
INBOX = f"_INBOX.{OWN_ID}.DAEMON"

STATS = ["otptMsgsT", "otbcMsgsT", "ibptRecvdT", "ibbcRecvdT", "ibResyncT", "ibbcRxReqT",
         "ibbcRxRejT", "otptRxSentT", "otbcRxReqT", "obRxReqRejT"]
TUNE = [("OtBcBuffFlush", 60000), ("NullBcInit", 1000), ("NullBcGap", 2000),
        ("BcRetReqGap", 2500), ("BcRetGap", 2500), ("BcReqOffset", 50), ("BcRetReqCount", 10),
        ("BcWinCount", 2000), ("AckmeGap", 2000), ("AckmeRetries", 10), ("NakGap", 2000),
        ("NakRetries", 10), ("PtPtWindow", 25)]


def init(port, name, userid="tester"):
    return [f"init userid={userid} service={port} network=", "wait 1",
            f"init userid={userid} service={port} network= session={name}",
            "waitfor ZPD.CONNECTED"]


def querier(daemon, name="QUERIER"):
    """A raw client named name that listens on its reply inbox."""
    reply = f"_INBOX.{OWN_ID}.answers"
    proc = Raw(RAW, daemon).spawn(extra=["--hex"], timeout=120)
    proc.send(*init(daemon.port, name), f"listen {reply}", "echo ready")
    proc.wait_for("ready")
    return Querier(proc, reply)


def names(answer):
    return [name for name, _ in answer]


def values(answer):
    return dict(answer)


def query_kinds():
    """Every kind of query on this host, answered field by field."""
    with Daemon(ZPD) as d:
        sub = Raw(RAW, d).spawn(timeout=120)
        sub.send(*init(d.port, "SUB.ONE", userid="alice"), "listen A.B",
                 f"listen _INBOX.{OWN_ID}.z", "listen X.*.Z", "listen Q.>", "echo ready")
        sub.wait_for("ready")
        q = querier(d)
        try:
            q.ask(INBOX, ("op", "get"), ("what", "sessions"))
            got = q.answer()
            check(all(name is None for name in names(got)), f"sessions: {got}")
            check(sorted(v for _, v in got) == ["QUERIER", "SUB.ONE"], f"sessions: {got}")

            q.ask(INBOX, ("op", "get"), ("what", "subscriptions"), ("session", "SUB.ONE"))
            got = q.answer()
            check(got == [("session", "SUB.ONE"), ("user", "alice"), (None, "Q.>"),
                          (None, "X.*.Z"), (None, "A.B"), ("end", 1)], f"subscriptions: {got}")
            q.ask(INBOX, ("op", "get"), ("what", "subscriptions"), ("session", "NO.SUCH"))
            got = q.answer()
            check(got == [("session", "NO.SUCH"), ("not-active", 1), ("end", 1)], f"{got}")

            q.ask(INBOX, ("op", "get"), ("what", "stats"))
            got = q.answer()
            check(names(got) == STATS, f"stats: {got}")
            q.ask(INBOX, ("op", "set"), ("what", "stats"))  # no answer
            q.ask(INBOX, ("op", "get"), ("what", "stats"))
            got = q.answer()
            check(names(got) == STATS and all(v == 0 for _, v in got), f"after reset: {got}")

            q.ask(INBOX, ("op", "get"), ("what", "tune"))
            check(q.answer() == TUNE, "default tuning")
            q.ask(INBOX, ("op", "set"), ("what", "tune"), ("AckmeGap", 3000))
            got = q.answer()
            check(names(got) == [n for n, _ in TUNE] and values(got)["AckmeGap"] == 3000,
                  f"set tune: {got}")
            # Out of the engine's ranges: not applied; the answer shows what holds.
            q.ask(INBOX, ("op", "set"), ("what", "tune"), ("AckmeGap", 0), ("NakRetries", 5000))
            got = values(q.answer())
            check(got["AckmeGap"] == 3000 and got["NakRetries"] == 10, f"refused values: {got}")

            for op in ("get", "set"):
                q.ask(INBOX, ("op", op), ("what", "hosts"))
                check(q.answer() == [], f"{op} hosts on a lone host")
            # A host the engine never heard of: no answer (the next one is tune's).
            q.ask(INBOX, ("op", "get"), ("what", "host-stats"), ("ipaddr", ("ip", "10.9.9.9")))
            q.ask(INBOX, ("op", "get"), ("what", "tune"))
            check(names(q.answer()) == [n for n, _ in TUNE], "host-stats of an unknown host")
        finally:
            q.proc.kill()
            sub.kill()


def query_bad():
    """Queries that get no answer, each followed by nothing; the daemon goes
    on and answers the next good one."""
    with Daemon(ZPD) as d:
        q = querier(d)
        try:
            get = ("op", "get")
            bad = [
                query_envelope(INBOX, q.reply, ("op", "GET"), ("what", "stats")),
                query_envelope(INBOX, q.reply, get, ("what", "statistics")),
                query_envelope(INBOX, q.reply, ("op", 1), ("what", "stats")),
                query_envelope(INBOX, q.reply, ("op", (STRING, b"get")), ("what", "stats")),
                query_envelope(INBOX, q.reply, get),
                query_envelope(INBOX, q.reply, ("op", "set"), ("what", "sessions")),
                query_envelope(INBOX, q.reply, ("op", "set"), ("what", "subscriptions"),
                               ("session", "QUERIER")),
                query_envelope(INBOX, q.reply, get, ("what", "subscriptions")),
                query_envelope(INBOX, q.reply, get, ("what", "host-stats"),
                               ("ipaddr", "10.0.0.1")),
                # data that is not a message
                envelope("A", INBOX, string("get stats"), q.reply, data_type=STRING),
                envelope("A", INBOX, b"\0\0\0\x40\x99\x55\xee\xaa" + b"\1" * 8, q.reply,
                         data_type=OPAQUE),
                # no reply subject, or one that names no host
                envelope("A", INBOX, query(get, ("what", "stats"))),
                query_envelope(INBOX, "_INBOX.zz.q", get, ("what", "stats")),
                query_envelope(INBOX, "_INBOX", get, ("what", "stats")),
                query_envelope(INBOX, "_INBOX.FFFFFFFF.q", get, ("what", "stats")),
                # "D" on the inbox reaches local clients only, not the daemon
                query_envelope(INBOX, q.reply, get, ("what", "stats"), mtype="D"),
            ]
            for env in bad:
                q.send(env)
            q.ask(INBOX, get, ("what", "tune"))
            check(names(q.answer()) == [n for n, _ in TUNE], "the first answer is the good one")
            check(d.proc.poll() is None, "daemon ended")
        finally:
            q.proc.kill()


def query_subscriptions_parts():
    """A session with many subjects is answered in several parts, each with
    "session" and "user", the subjects in listen order without repetition,
    "end" only in the last."""
    name = "LONG." + "n" * 300
    subjects = [f"NEWS.WIRE.{'x' * 20}.item{i}" for i in range(2500)]
    with Daemon(ZPD) as d:
        sub = Raw(RAW, d).spawn(timeout=120)
        sub.send(*init(d.port, name, userid="bob"), *[f"listen {s}" for s in subjects],
                 "echo ready")
        sub.wait_for("ready", timeout=60)
        q = querier(d)
        try:
            q.ask(INBOX, ("op", "get"), ("what", "subscriptions"), ("session", name))
            parts = q.answer_parts(50)
            check(len(parts) > 2, f"{len(parts)} parts")
            got = []
            for i, part in enumerate(parts):
                check(part[:2] == [("session", name), ("user", "bob")], f"part {i}: {part[:2]}")
                last = i == len(parts) - 1
                check((part[-1] == ("end", 1)) == last, f"part {i} end")
                got += [v for n, v in part[2:] if n is None]
            check(got == list(reversed(subjects)), f"subjects: {len(got)} {got[:3]}")
        finally:
            q.proc.kill()
            sub.kill()


CASES = {f.__name__: f for f in (query_kinds, query_bad, query_subscriptions_parts)}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))

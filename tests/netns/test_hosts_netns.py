"""Host advisories and the query inbox of zpd across hosts (network
namespaces), the daemons under faketime so that the 90 s status and the
300 s host timeout pass in seconds.

  test_hosts_netns.py ZPD ZPLINKRAW CASE

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import signal
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import netbed  # noqa: E402
from query_wire import Querier, Reader, envelope  # noqa: E402
from zpd_harness import (FAKED_CLOCK_TRIES, INT, IPDATA, MSG, STRING, SUBJECT, Failure,  # noqa: E402
                         RawProc, check, field, message, start_in_host, string, subj)

ZPD, RAW = sys.argv[1], sys.argv[2]
LINK = "tcp:7610"   # the daemons' master port, inside the namespaces
UDP = 7620          # the network session's port
SPEED = 30          # faketime speed factor of the daemons
LIMIT = 120         # seconds any client may run


def start_daemon(host):
    """zpd in host under faketime; returns once its master port answers."""
    return start_in_host(host, ZPD, RAW, LINK, faketime=SPEED)


def client(host, name, *commands):
    """A raw client in host, attached to the network session with session
    name `name`, that printed "ready" after its commands."""
    proc = RawProc(host.argv([RAW, "--no-start", "--hex", "--stdin", "--max-time", str(LIMIT)] +
                             FAKED_CLOCK_TRIES + [LINK]))
    proc.send(f"init userid={name.lower()} service={UDP} network=",
              "wait 1", f"init userid={name.lower()} service={UDP} network= session={name}",
              "waitfor ZPD.CONNECTED", *commands, "echo ready")
    proc.wait_for("ready", timeout=20)
    return proc


def watcher(host):
    """A client of host that listens to every host advisory."""
    return Reader(client(host, f"W.{host.name}", "listen _ZP.INFO.SYSTEM.HOST.>"))


def querier(host):
    reply = f"_INBOX.{host.host_id()}.answers"
    return Querier(client(host, f"Q.{host.name}", f"listen {reply}"), reply)


def inbox(host):
    return f"_INBOX.{host.host_id()}.DAEMON"


def hosts_of(q, host):
    """The addresses of the "hosts" answer of host's daemon, sorted."""
    q.ask(inbox(host), ("op", "get"), ("what", "hosts"))
    got = q.answer()
    check(all(name is None for name, _ in got), f"hosts answer {got}")
    return sorted(v for _, v in got)


def wait_hosts(q, host, expected, timeout=20):
    expected = sorted(h.addr() for h in expected)
    deadline = time.monotonic() + timeout
    while True:
        got = hosts_of(q, host)
        if got == expected:
            return
        check(time.monotonic() < deadline, f"{host.name} knows {got}, expected {expected}")
        time.sleep(0.2)


def is_advisory(kind, about, desc=None):
    """A match for Reader.next: _ZP.INFO.SYSTEM.HOST.<kind>.<id of about>,
    with that description (None: none)."""
    subject = f"_ZP.INFO.SYSTEM.HOST.{kind}.{about.host_id()}"
    return lambda sub, data: sub == subject and dict(data).get("ADV_DESC") == desc


def host_advisory(kind, host, *extra):
    """The advisory host sends of that kind, as a message."""
    return message(field("ADV_CLASS", STRING, string("INFO")),
                   field("ADV_SOURCE", STRING, string("SYSTEM")),
                   field("ADV_NAME", STRING, string(f"HOST.{kind}.{host.host_id()}")),
                   field("hostaddr", IPDATA, bytes(map(int, host.addr().split(".")))),
                   field("network", IPDATA, bytes(map(int, host.addr().split(".")[:3])) + b"\0"),
                   *extra)


# ---- cases -------------------------------------------------------------------

def hosts_lifecycle(bed):
    """Three daemons discover each other; the status every 90 s carries the
    right uptime; SIGTERM makes the others forget a daemon at once (HOST.STOP);
    a stopped daemon is forgotten 300 s after its last status ("Host
    timeout") and taken back by its next status ("Host start")."""
    alpha, beta, gamma = (bed.host(n) for n in ("alpha", "beta", "gamma"))
    za = start_daemon(alpha)
    wa = watcher(alpha)
    started = time.monotonic()  # alpha's session started with its watcher
    qa = querier(alpha)
    zb = start_daemon(beta)
    wb = watcher(beta)
    zg = start_daemon(gamma)
    wg = watcher(gamma)

    # Alpha's watcher was there before beta and gamma started.
    wa.next(is_advisory("START", beta))
    wa.next(is_advisory("START", gamma))
    for h in (alpha, beta, gamma):
        wait_hosts(qa, h, [o for o in (alpha, beta, gamma) if o is not h])

    # Alpha's periodic status, seen by its own clients, every 90 s, with
    # the seconds since the session started. Faked time runs SPEED times
    # faster than the machine's, so a scheduling delay of the loaded machine
    # shows up SPEED times longer: the upper bounds are loose.
    statuses = []
    for _ in range(2):
        statuses.append(dict(wa.next(is_advisory("STATUS", alpha), timeout=15)[1])["uptime"])
        elapsed = (time.monotonic() - started) * SPEED
        check(abs(statuses[-1] - elapsed) <= 20, f"uptime {statuses[-1]} after {elapsed:.0f} s")
    check(89 <= statuses[1] - statuses[0] <= 130, f"uptimes {statuses}")
    wb.next(is_advisory("STATUS", alpha), timeout=15)
    wg.next(is_advisory("STATUS", beta), timeout=15)

    # SIGTERM: HOST.STOP, and the others forget gamma at once.
    zg.signal(signal.SIGTERM)
    check(zg.wait(timeout=10) == 0, "gamma's daemon status")
    wa.next(is_advisory("STOP", gamma), timeout=3)
    wb.next(is_advisory("STOP", gamma), timeout=3)
    check(hosts_of(qa, alpha) == [beta.addr()], "alpha forgot gamma")

    # SIGSTOP right after a status of beta: forgotten 300 s after that
    # status, with "Host timeout".
    wa.next(is_advisory("STATUS", beta), timeout=15)
    heard = time.monotonic()
    zb.signal(signal.SIGSTOP)
    wa.next(is_advisory("STOP", beta, "Host timeout"), timeout=25)
    waited = (time.monotonic() - heard) * SPEED
    check(290 <= waited <= 420, f"beta forgotten {waited:.0f} s of faked time after its status")
    check(hosts_of(qa, alpha) == [], "alpha forgot beta")

    # Beta's next status makes it a new host again, heard through a status.
    zb.signal(signal.SIGCONT)
    wa.next(is_advisory("START", beta, "Host start"), timeout=15)
    check(hosts_of(qa, alpha) == [beta.addr()], "alpha knows beta again")
    wait_hosts(qa, beta, [alpha])
    for p in (za, zb):
        check(p.running(), f"{p.host.name}'s daemon ended")


def first_datagram(bed):
    """The first datagram of a new network session is the Lumo broadcast
    that carries the HOST.START envelope, byte for byte but for the
    incarnation."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    cap = beta.spawn(["python3", os.path.join(HERE, "udpcapture.py"), str(UDP), "1", "30"],
                     name="capture")
    cap.wait_for("^ready")
    start_daemon(alpha)
    client(alpha, "FIRST")
    m = cap.wait_for(r"^datagram (\S+) ([0-9a-f]+)$", timeout=10)
    check(m.group(1) == alpha.addr(), f"from {m.group(1)}")
    packet = bytes.fromhex(m.group(2))
    env = message(field("mtype", STRING, string("A")),
                  field("sub", SUBJECT, subj(f"_ZP.INFO.SYSTEM.HOST.START.{alpha.host_id()}")),
                  field("data", MSG, host_advisory("START", alpha,
                                                   field("class", INT, struct.pack("!h", 1)))))
    magic, source, _incarnation, destination, kind, reserved, seq = struct.unpack(
        "!I4sI4shhi", packet[:24])
    total, fragment, index = struct.unpack("!Ihh", packet[24:32])
    check((magic, source, destination, kind, reserved, seq) ==
          (0x88FA6923, bytes(map(int, alpha.addr().split("."))), b"\0" * 4, 1, 0, 1001),
          f"header {packet[:24].hex()}")
    check((total, fragment, index) == (len(env), len(env), 0), f"data header {packet[24:32].hex()}")
    check(packet[32:] == env, f"envelope\n{packet[32:].hex()}\n!=\n{env.hex()}")


def queries_across_hosts(bed):
    """Queries of every kind from another host, answered point-to-point;
    a long subscriptions answer in parts; bad queries; forged host
    advisories from another address change nothing."""
    alpha, beta, gamma = (bed.host(n) for n in ("alpha", "beta", "gamma"))
    for h in (alpha, beta, gamma):
        start_daemon(h)
    subjects = [f"FEED.{'y' * 40}.n{i}" for i in range(1200)]
    held = client(alpha, "HELD.ONE", *[f"listen {s}" for s in subjects])
    qb = querier(beta)
    qa = querier(alpha)
    client(gamma, "G")
    wait_hosts(qa, alpha, [beta, gamma])
    wait_hosts(qa, beta, [alpha, gamma])

    ask = lambda *items: qb.ask(inbox(alpha), *items)  # noqa: E731
    ask(("op", "get"), ("what", "sessions"))
    got = qb.answer()
    check(sorted(v for _, v in got) == ["HELD.ONE", "Q.alpha"], f"sessions of alpha: {got}")

    ask(("op", "get"), ("what", "subscriptions"), ("session", "HELD.ONE"))
    parts = qb.answer_parts(20)
    check(len(parts) > 1, f"{len(parts)} part")
    listed = []
    for i, part in enumerate(parts):
        check(part[:2] == [("session", "HELD.ONE"), ("user", "held.one")], f"part {i}")
        listed += [v for n, v in part[2:] if n is None]
    check(listed == list(reversed(subjects)), f"subjects {len(listed)}")

    ask(("op", "get"), ("what", "subscriptions"), ("session", "NONE"))
    check(qb.answer() == [("session", "NONE"), ("not-active", 1), ("end", 1)], "not active")

    ask(("op", "get"), ("what", "stats"))
    got = qb.answer()
    check(len(got) == 10 and got[0][0] == "otptMsgsT" and dict(got)["otptMsgsT"] > 0,
          f"stats: {got}")
    ask(("op", "set"), ("what", "tune"), ("NakGap", 1500))
    got = dict(qb.answer())
    check(len(got) == 13 and got["NakGap"] == 1500, f"tune: {got}")
    ask(("op", "get"), ("what", "host-stats"), ("ipaddr", ("ip", beta.addr())))
    got = qb.answer()
    check([n for n, _ in got] == ["otptMsgs", "ibptRecvd", "ibbcRecvd", "ibResync", "otptRxSent",
                                  "otbcRxReq", "ipaddr"] and got[-1][1] == beta.addr() and
          dict(got)["otptMsgs"] > 0, f"host-stats: {got}")
    for bad in ([("op", "GET"), ("what", "hosts")], [("op", "get"), ("what", "statistics")],
                [("op", "get"), ("what", "host-stats"), ("ipaddr", beta.addr())]):
        ask(*bad)
    ask(("op", "set"), ("what", "hosts"))
    check(sorted(v for _, v in qb.answer()) == sorted([beta.addr(), gamma.addr()]),
          "the answer after the bad queries is the hosts answer")

    # Forged host advisories sent by gamma in beta's name, or for a host that
    # does not exist: alpha's table stays as it is.
    ghost = bed.host("delta")
    forger = client(gamma, "FORGER")
    for kind, host in (("STOP", beta), ("STATUS", ghost), ("START", ghost)):
        forger.send("raw " + envelope("A", f"_ZP.INFO.SYSTEM.HOST.{kind}.{host.host_id()}",
                                      host_advisory(kind, host)).hex())
    forger.send("echo forged")
    forger.wait_for("forged")
    time.sleep(1)
    check(hosts_of(qa, alpha) == sorted([beta.addr(), gamma.addr()]), "forgeries changed alpha")
    # The same from the host it names is taken: gamma says it stops.
    forger.send("raw " + envelope("A", f"_ZP.INFO.SYSTEM.HOST.STOP.{gamma.host_id()}",
                                  host_advisory("STOP", gamma)).hex())
    wait_hosts(qa, alpha, [beta], timeout=5)
    held.kill()


CASES = {f.__name__: f for f in (hosts_lifecycle, first_datagram, queries_across_hosts)}


def main(cases=CASES):
    ok, why = netbed.available()
    if not ok:
        print(f"skipped: {why}")
        return netbed.SKIP
    case = cases[sys.argv[3]]
    try:
        with netbed.Bed() as bed:
            case(bed)
    except (Failure, AssertionError, netbed.NetbedError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(f"{sys.argv[3]}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

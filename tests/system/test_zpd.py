"""zpd as a process on one host, driven by raw link-protocol clients.

  test_zpd.py ZPD ZPLINKRAW CASE

Each case starts its own daemon on ports no other test uses and ends it.
Exit status 0 when the case passes, 1 when it fails.
"""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zpd_harness import (IPDATA, INT, MSG, STRING, SUBJECT, Daemon, Raw, check,  # noqa: E402
                         SkipCase, field, hex_lines, host_id, message, own_address, reserve_port,
                         run_cases, string, subj)

ZPD, RAW = sys.argv[1], sys.argv[2]
OWN = own_address()
OWN_ID = host_id(OWN)


def recv_lines(lines, text=""):
    return [l for l in lines if l.startswith("recv ") and text in l]


def seqs(lines, subject):
    return [int(l.split()[2]) for l in lines if l.startswith(f"seq {subject} ")]


def init(port, name=None, userid="tester", network=""):
    """The commands of a client's two-step initialisation on the session of
    udp port `port`; with name None only the first step."""
    first = f"init userid={userid} service={port} network={network}"
    if name is None:
        return [first, "wait 1"]
    return [first, "wait 1", f"init userid={userid} service={port} network={network} "
            f"control=_INBOX.{OWN_ID}.ctl session={name}", "waitfor ZPD.CONNECTED"]


def answer(*fields):
    return message(field("mtype", STRING, string("R")), *fields)


# ---- initialisation ---------------------------------------------------------

def init_answer_bytes():
    """The accepted "R" byte for byte: subject ZPD.INITRESP, data with the
    session's address and port."""
    with Daemon(ZPD) as d:
        status, lines = Raw(RAW, d).run(init(d.port), extra=["--hex"])
        check(status == 0, f"client status {status}: {lines}")
        got = hex_lines(lines)
        expected = answer(
            field("sub", SUBJECT, subj("ZPD.INITRESP")),
            field("data", MSG, message(field("ipaddr", IPDATA, socket.inet_aton(OWN)),
                                       field("ipport", IPDATA, struct.pack("!H", d.port)))))
        check(got and got[0] == expected, f"answer {got[:1]} != {expected}")


def init_refusals():
    """Refused first "I": the "R" with its code byte for byte, then the link
    is closed; the daemon keeps serving."""
    busy = reserve_port()
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", busy))
    try:
        with Daemon(ZPD) as d:
            for service, network, code in [
                    ("nosuchservice", "", 16), ("1024", "", 16), ("32000", "", 16),
                    ("abc", "", 16), (str(d.port), "nonesuch0", 17),
                    (str(d.port), "0.0.0.1", 17), (str(busy), "", 1)]:
                status, lines = Raw(RAW, d).run(
                    [f"init userid=u service={service} network={network}", "run 2000"],
                    extra=["--hex"])
                expected = answer(field("sub", SUBJECT, subj("ZPD.INITREFUSED")),
                                  field("data", MSG, message(
                                      field("error", INT, struct.pack("!i", code)))))
                got = hex_lines(lines)
                check(got and got[0] == expected, f"{service}/{network}: {lines}")
                check("closed" in lines, f"{service}/{network}: link not closed: {lines}")
            errors = d.errors()
            check(f"{ZPD}: Unable to determine our network address. netname=nonesuch0\n" in
                  errors, errors)
            check("UdpOpen:bind" in errors, errors)
            status, lines = Raw(RAW, d).run(init(str(65536 + d.port)))
            check(recv_lines(lines, f"ipport={d.port:04x}"), f"65536 + port: {lines}")
    finally:
        blocker.close()


def init_again_same_session():
    """A first "I" again for the session the client is on gets the "R" again,
    byte for byte, and changes nothing else: the listens stay, the session
    name stays (later advisories carry it), no advisory is raised, and the
    client leaves with one SESSION.STOP."""
    with Daemon(ZPD) as d:
        expected = answer(
            field("sub", SUBJECT, subj("ZPD.INITRESP")),
            field("data", MSG, message(field("ipaddr", IPDATA, socket.inet_aton(OWN)),
                                       field("ipport", IPDATA, struct.pack("!H", d.port)))))
        raw = Raw(RAW, d)
        watcher = raw.spawn()
        watcher.send(*init(d.port), "listen _ZP.INFO.SYSTEM.>", "echo ready")
        watcher.wait_for("ready")
        c = raw.spawn(extra=["--hex"])
        c.send(*init(d.port, name="S1"), "listen A.B",
               f"init userid=other service={d.port} network=", "wait 3",
               "listen C.D", "data A.B one", "wait 4 3000", "quit")
        _, lines = c.finish()
        check(hex_lines(lines).count(expected) == 2, f"two answers: {lines}")
        check(len(recv_lines(lines, 'data="one"')) == 1, f"listen lost: {lines}")
        watcher.wait_for("SESSION.STOP")
        watcher.send("run 300", "quit")
        _, seen = watcher.finish()
        got = [l.split("sub=[_ZP.INFO.SYSTEM.")[1].split("]")[0]
               for l in recv_lines(seen, "sub=[_ZP.INFO.SYSTEM.")]
        want = [f"SESSION.START.{OWN_ID}", "LISTEN.START.A.B", "LISTEN.START.C.D",
                f"SESSION.STOP.{OWN_ID}"]
        check(got == want, f"advisories {got} != {want}")
        for l in recv_lines(seen, "sub=[_ZP.INFO.SYSTEM."):
            check('id="S1"' in l, f"session name lost: {l}")
        raw.close()


def init_twice_reattaches():
    """A first "I" for another session while attached gets a new "R"; the
    old attachment is ended as a teardown ends it (SESSION.STOP, listens
    gone)."""
    other = reserve_port()
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        watcher = raw.spawn()
        watcher.send(*init(d.port), "listen _ZP.INFO.SYSTEM.SESSION.>", "echo ready")
        watcher.wait_for("ready")
        c = raw.spawn()
        c.send(*init(d.port, name="S1"), "listen A.B", "echo listening")
        c.wait_for("listening")
        watcher.wait_for("SESSION.START")
        c.send(f"init userid=tester service={other} network=", "wait 3", "data A.B one",
               "run 300", "quit")
        status, lines = c.finish()
        check(len(recv_lines(lines, "ZPD.INITRESP")) == 2, f"two answers: {lines}")
        check(recv_lines(lines, f"ipport={other:04x}"), f"not on the other session: {lines}")
        check(not recv_lines(lines, 'data="one"'), f"old listen still matched: {lines}")
        watcher.wait_for("SESSION.STOP")
        raw.close()


# ---- listens, publishing, addressing -----------------------------------------

def listen_advisories():
    """LISTEN.START and STOP with the count after each "L" and "C", the
    listen's return subject on START; none for inbox, _DIRECT and _ZP
    subjects; a third "C" does nothing."""
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        watcher = raw.spawn()
        watcher.send(*init(d.port), "listen _ZP.INFO.SYSTEM.LISTEN.>", "echo ready")
        watcher.wait_for("ready")
        status, lines = raw.run(init(d.port, name="SUBSCRIBER") + [
            "listen A.B _INBOX.ret", "listen A.B", "close A.B", "close A.B", "close A.B",
            "listen _INBOX.x.y", "listen _DIRECT.y", "listen _ZP.z", "listen _LOCAL.News",
            "listen A.>", "run 200"])
        check(status == 0, f"subscriber {status}: {lines}")
        raw.run(init(d.port, name="OTHER") + ["listen A.B", "run 200"])
        watcher.send("run 300", "quit")
        status, lines = watcher.finish()
        got = [l[5:] for l in recv_lines(lines, "LISTEN.")]
        want = [
            ('START.A.B', 'id="SUBSCRIBER" sub="A.B" refcnt=1} return="_INBOX.ret"}'),
            ('START.A.B', 'id="SUBSCRIBER" sub="A.B" refcnt=2}}'),
            ('STOP.A.B', 'id="SUBSCRIBER" sub="A.B" refcnt=1}}'),
            ('STOP.A.B', 'id="SUBSCRIBER" sub="A.B" refcnt=0}}'),
            ('START._LOCAL.News', 'id="SUBSCRIBER" sub="_LOCAL.News" refcnt=1}}'),
            ('START.A.>', 'id="SUBSCRIBER" sub="A.>" refcnt=1}}'),
            ('START.A.B', 'id="OTHER" sub="A.B" refcnt=1}}'),
        ]
        check(len(got) == len(want), f"advisories: {got}")
        for line, (name, tail) in zip(got, want):
            check(f"sub=[_ZP.INFO.SYSTEM.LISTEN.{name}]" in line and line.endswith(tail),
                  f"{line} does not show {name} ... {tail}")
            check(f'ADV_NAME="LISTEN.{name}"' in line, line)
        raw.close()


def exactly_once():
    """Each matching client receives a message once, however many of its
    listens match; every message in order."""
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        a, b = raw.spawn(), raw.spawn()
        a.send(*init(d.port), "listen A.>", "listen A.*", "listen A.B", "echo ready")
        b.send(*init(d.port), "listen A.B", "echo ready")
        a.wait_for("ready")
        b.wait_for("ready")
        status, lines = raw.run(init(d.port) + ["burst A.B 200 40", "data A.C other",
                                                "data B.C none", "run 200"])
        check(status == 0, lines)
        a.send("wait 202 5000", "quit")
        b.send("wait 201 5000", "quit")
        _, la = a.finish()
        _, lb = b.finish()
        check(seqs(la, "A.B") == list(range(1, 201)), f"a: {seqs(la, 'A.B')[:10]}")
        check(seqs(lb, "A.B") == list(range(1, 201)), f"b: {seqs(lb, 'A.B')[:10]}")
        check(all(l.endswith("ok=1") for l in la + lb if l.startswith("seq")), "corrupted")
        check(len(recv_lines(la, 'data="other"')) == 1, f"a on A.C: {la[-5:]}")
        check(not recv_lines(lb, 'data="other"'), "b got A.C")
        check(not recv_lines(la + lb, 'data="none"'), "B.C delivered")
        raw.close()


def inbox_addressing():
    """An inbox of this host is delivered here; another host's inbox and an
    unreadable host id are not; _LOCAL and "A" on this host's inbox reach
    local clients."""
    other = "0A000002" if OWN_ID != "0A000002" else "0A000003"
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        a = raw.spawn()
        a.send(*init(d.port), f"listen _INBOX.{OWN_ID}.x", f"listen _INBOX.{other}.x",
               "listen _INBOX.zz.x", "listen _LOCAL.News", f"listen _DIRECT.{OWN_ID}.d",
               "echo ready")
        a.wait_for("ready")
        raw.run(init(d.port) + [f"data _INBOX.{OWN_ID}.x mine", f"data _INBOX.{other}.x theirs",
                                "data _INBOX.zz.x bad", "data _LOCAL.News local",
                                f"adv _INBOX.{OWN_ID}.x advice", f"data _DIRECT.{OWN_ID}.d direct",
                                f"data _INBOX.{OWN_ID.lower()}.x lower", "run 200"])
        a.send("run 300", "quit")
        _, lines = a.finish()
        texts = [l for l in recv_lines(lines) if "mtype=\"D\"" in l or "mtype=\"A\"" in l]
        for wanted in ('data="mine"', 'data="local"', 'text="advice"', 'data="direct"'):
            check(len(recv_lines(lines, wanted)) == 1, f"{wanted}: {texts}")
        for unwanted in ('data="theirs"', 'data="bad"', 'data="lower"'):
            check(not recv_lines(lines, unwanted), f"{unwanted}: {texts}")
        raw.close()


def message_kinds():
    """"mtype" by its first character: "Data" publishes, "X" is reported;
    "L" before an accepted first "I" is dropped."""
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        early = raw.spawn()
        early.send("listen A.B", *init(d.port), "echo ready")
        early.wait_for("ready")
        a = raw.spawn()
        a.send(*init(d.port), "listen A.B", "echo ready")
        a.wait_for("ready")
        raw.run(init(d.port) + ["env Data A.B hello", "env X A.B", "env Z", "run 200"])
        a.wait_for('data="hello"')
        early.send("run 300", "quit")
        _, lines = early.finish()
        check(not recv_lines(lines, "hello"), f"listen before init was kept: {lines}")
        check(f"{ZPD}: Recieved unexpected message type X\n" in d.errors(), d.errors())
        check(f"{ZPD}: Recieved unexpected message type Z\n" in d.errors(), d.errors())
        raw.close()


def session_advisories():
    """The second "I" makes the client named: ZPD.CONNECTED to it, then
    SESSION.START with its name; when it leaves holding listens, SESSION.STOP
    and no LISTEN.STOP."""
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        w = raw.spawn()
        w.send(*init(d.port), "listen _ZP.INFO.SYSTEM.SESSION.>", "listen _ZP.INFO.SYSTEM.LISTEN.>",
               "echo ready")
        w.wait_for("ready")
        status, lines = raw.run(init(d.port, name="NAMED", userid="alice") + ["listen Q.R",
                                                                                "run 100"])
        connected = recv_lines(lines, "ZPD.CONNECTED")
        check(connected == ['recv { mtype="A" sub=[_ZP.INFO.SYSTEM.ZPD.CONNECTED] data={ '
                            'ADV_CLASS="INFO" ADV_SOURCE="SYSTEM" ADV_NAME="ZPD.CONNECTED"}}'],
              f"connected: {lines}")
        w.send("run 500", "quit")
        _, wl = w.finish()
        start = recv_lines(wl, f"SESSION.START.{OWN_ID}]")
        stop = recv_lines(wl, f"SESSION.STOP.{OWN_ID}]")
        check(len(start) == 1 and f'hostaddr={OWN_ID.lower()} id="NAMED" userid="alice"}}' in
              start[0], f"start: {start}")
        check(len(stop) == 1 and f'hostaddr={OWN_ID.lower()} id="NAMED"}}' in stop[0],
              f"stop: {stop}")
        check(not recv_lines(wl, "LISTEN.STOP"), "LISTEN.STOP on leaving")
        raw.close()


def slow_consumer():
    """A client that stops reading gets one CLIENT.SLOWCONSUMER per overflow,
    at the head of its queue, once its queue has stood above 2,500 messages
    for 5 s; another client on the subject gets every message intact and in
    order."""
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        slow, fast = raw.spawn(), raw.spawn(extra=["--quiet"])
        slow.send(*init(d.port), "listen S.T", "echo ready")
        fast.send(*init(d.port), "listen S.T", "echo ready")
        slow.wait_for("ready")
        fast.wait_for("ready")
        # Well past what the sockets' buffers and the daemon's queue limit
        # (2500) hold together while the slow client does not read, and
        # for longer than the queue may stand above the limit (5 s).
        count = 30000
        for r in range(2):
            slow.send(f"echo pausing{r}", "pause 8500", f"echo resumed{r}")
            slow.wait_for(f"pausing{r}")
            status, lines = raw.run(init(d.port) + [f"burst S.T {count} 300 4000", "run 100"])
            check(status == 0, lines)
            fast.send("run 300", "stats")
            line = fast.wait_for(f"stats S.T count={count} ")
            check(line.endswith(f"last={count} gaps=0 disorder=0 bad=0"), f"fast client: {line}")
            fast.lines.clear()
            slow.wait_for(f"resumed{r}")
            # Until the newest message: after a long pause the kernel's
            # retransmission back-off may delay the rest by seconds.
            slow.send(f"waitfor seq S.T {count} ", "run 100", "stats", f"echo drained{r}")
            slow.wait_for(f"drained{r}", timeout=20)
            stats = [l for l in slow.lines if l.startswith("stats S.T ")]
            check(stats and " gaps=0 " not in stats[-1] and stats[-1].endswith(
                "disorder=0 bad=0"), f"slow client: {stats}")
            advisories = recv_lines(slow.lines, "CLIENT.SLOWCONSUMER")
            check(len(advisories) == r + 1, f"round {r}: {len(advisories)} advisories")
            check(advisories[0] == 'recv { mtype="A" sub=[_ZP.ERROR.SYSTEM.CLIENT.SLOWCONSUMER] '
                  'data={ ADV_CLASS="ERROR" ADV_SOURCE="SYSTEM" ADV_NAME="CLIENT.SLOWCONSUMER"}}',
                  advisories[0])
            # At the head of the queue: what the daemon held for the client
            # when it overflowed, the newest messages of the burst, follows it.
            at = max(i for i, l in enumerate(slow.lines) if "CLIENT.SLOWCONSUMER" in l)
            behind = seqs(slow.lines[at:], "S.T")
            check(len(behind) >= 2000 and behind[-1] == count,
                  f"round {r}: {len(behind)} messages after the advisory, "
                  f"the last {behind[-1:]}")
        raw.close()


def brief_pause():
    """A client that keeps up on average but stops reading for a second, a
    stream of 20,000 messages a second going on meanwhile, gets every message
    and no CLIENT.SLOWCONSUMER, though its queue stands far above 2,500."""
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        client = raw.spawn()
        client.send(*init(d.port), "listen S.T", "echo ready")
        client.wait_for("ready")
        count = 40000
        publisher = raw.spawn()
        publisher.send(*init(d.port), f"burst S.T {count} 100 20000", "run 100", "quit")
        client.send("run 300", "pause 1000", "echo resumed")
        client.wait_for("resumed", timeout=20)
        # The init answer counts among what the client received.
        client.send(f"wait {count + 1} 30000", "stats", "echo done")
        line = client.wait_for(f"stats S.T ", timeout=40)
        check(line == f"stats S.T count={count} last={count} gaps=0 disorder=0 bad=0", line)
        check(not any("SLOWCONSUMER" in l for l in client.lines), client.lines[-5:])
        publisher.finish()
        raw.close()


def large_messages_to_a_stalled_listener():
    """20 messages of 40 MB to a subject whose one listener reads nothing:
    the daemon keeps for it at most 64 MiB beside the newest message and the
    one it has begun to send, not 800 MB, and the listener, reading again,
    is told it is a slow consumer."""
    size, count = 40_000_000, 20
    # A sanitizer build keeps nothing freed back, so that its size is the
    # daemon's own.
    with Daemon(ZPD, asan=("quarantine_size_mb=0",)) as d:
        raw = Raw(RAW, d)
        stalled = raw.spawn()
        stalled.send(*init(d.port), "listen _LOCAL.BIG", "echo ready")
        stalled.wait_for("ready")
        stalled.send("pause 15000", "run 2000", "echo caught up")
        before = peak_memory(d)
        status, lines = raw.run(init(d.port) + [f"burst _LOCAL.BIG {count} {size}", "run 3000"],
                                timeout=60)
        check(status == 0, lines[-3:])
        grown = peak_memory(d) - before
        # The queue's 64 MiB, the message begun, the newest, one more being
        # queued, and the message under reassembly as its buffer grows.
        check(grown < (64 << 20) + 5 * size, f"the daemon grew by {grown >> 20} MiB")
        stalled.wait_for("caught up", timeout=30)
        check(recv_lines(stalled.lines, "CLIENT.SLOWCONSUMER"), stalled.lines[-5:])
        stalled.send("quit")
        stalled.finish()
        print(f"daemon grew by {grown >> 20} MiB")


def total_bound_spares_a_listener_that_keeps_up():
    """Five listeners of 1 MB messages that read nothing take the daemon past
    its 256 MiB over all clients: they give way, each told once, and a
    listener of the same subject that keeps up on average gets every message
    in order and no CLIENT.SLOWCONSUMER."""
    count, size = 200, 1_000_000
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        silent = [raw.spawn() for _ in range(5)]
        reader = raw.spawn()
        for c in silent + [reader]:
            c.send(*init(d.port), "listen _LOCAL.BIG", "echo ready")
        for c in silent + [reader]:
            c.wait_for("ready")
        # Silent until the burst has long reached every queue; then each
        # reads what the daemon kept for it, to the newest message.
        for c in silent:
            c.send("echo paused", "pause 20000", f"waitfor seq _LOCAL.BIG {count} ", "run 300",
                   "stats", "echo drained")
            c.wait_for("paused")
        # The reader keeps up on average, though it stops for half a second
        # at a time: ten messages wait for it then.
        reader.send(*["pause 500", "run 500"] * 12)
        status, lines = raw.run(init(d.port) + [f"burst _LOCAL.BIG {count} {size} 20",
                                                "run 100"], timeout=60)
        check(status == 0, lines[-3:])
        reader.send(f"waitfor seq _LOCAL.BIG {count} ", "stats", "echo done")
        line = reader.wait_for("stats _LOCAL.BIG ", timeout=60)
        check(line == f"stats _LOCAL.BIG count={count} last={count} gaps=0 disorder=0 bad=0",
              line)
        check(not recv_lines(reader.lines, "SLOWCONSUMER"), recv_lines(reader.lines)[-3:])
        for i, c in enumerate(silent):
            c.wait_for("drained", timeout=60)
            stats = [l for l in c.lines if l.startswith("stats _LOCAL.BIG ")]
            check(stats and " gaps=0 " not in stats[-1], f"silent {i}: {stats}")
            told = recv_lines(c.lines, "CLIENT.SLOWCONSUMER")
            check(len(told) == 1, f"silent {i}: {len(told)} advisories")
        raw.close()


def message_above_a_clients_byte_bound_reaches_a_reader():
    """A message longer than the 64 MiB a client's queue keeps, but within
    the longest a network message can be (93,846,120 bytes with its
    envelope), reaches a listener that reads, whole, with no
    CLIENT.SLOWCONSUMER."""
    size = 93_800_000
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        reader = raw.spawn()
        reader.send(*init(d.port), "listen _LOCAL.HUGE", "echo ready")
        reader.wait_for("ready")
        status, lines = raw.run(init(d.port) + [f"burst _LOCAL.HUGE 1 {size}", "run 1000"],
                                timeout=60)
        check(status == 0, lines[-3:])
        reader.send("waitfor seq _LOCAL.HUGE 1 ", "stats", "echo done")
        line = reader.wait_for("stats _LOCAL.HUGE ", timeout=60)
        check(line == "stats _LOCAL.HUGE count=1 last=1 gaps=0 disorder=0 bad=0", line)
        check(not recv_lines(reader.lines, "SLOWCONSUMER"), reader.lines[-3:])
        raw.close()


def peak_memory(daemon):
    with open(f"/proc/{daemon.proc.pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


def half_handshake():
    """Clients that stop halfway through the link handshake stall nobody: a
    working client keeps receiving a steady stream without a pause, and the
    stragglers are closed after the handshake's 5 s."""
    with Daemon(ZPD) as d:
        stragglers = []
        for sent in (0, 5, 12 + 30):
            s = socket.create_connection((OWN, d.port), timeout=5)
            s.recv(12)  # the daemon's version record
            if sent:
                version = struct.pack("!iiI", 0, 3, 1)
                s.sendall((version + bytes(64))[:sent])
            stragglers.append(s)
        raw = Raw(RAW, d)
        listener = raw.spawn()
        listener.send(*init(d.port), "listen P.Q", "echo ready")
        listener.wait_for("ready")
        publisher = raw.spawn()
        publisher.send(*init(d.port), "burst P.Q 120 32 40", "run 100", "quit")
        listener.wait_for("seq P.Q 120 ", timeout=20)
        arrivals = [t for t, l in zip(listener.times, listener.lines) if l.startswith("seq P.Q")]
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        check(len(arrivals) == 120 and max(gaps) < 1.0, f"{len(arrivals)} messages, "
              f"longest pause {max(gaps):.2f} s")
        for s in stragglers:
            s.settimeout(10)
            try:
                check(s.recv(100) == b"", "straggler got data")
            except ConnectionResetError:
                pass
            s.close()
        raw.close()


def hostile_client():
    """Malformed envelopes, subjects and messages from a client are dropped
    (the ill-formed ones with their line); the client and the daemon go on
    and a good message still arrives."""
    good = message(field("mtype", STRING, string("D")), field("sub", SUBJECT, subj("H.Q")),
                   field("data", STRING, string("after")))
    nested = message(field("x", STRING, string("deep")))
    for _ in range(40):
        nested = message(field("m", MSG, nested))
    bad_subject = bytearray(subj("H.Q"))
    bad_subject[3] = 200  # the first token's length runs past the subject
    cases = [
        good[:5],                                              # shorter than a header
        struct.pack("!I", len(good) + 1) + good[4:],           # longer than what arrived
        struct.pack("!I", 4) + good[4:8],                      # total below the header
        good[:8] + bytes([60]) + good[9:],                     # a name running past the end
        message(field("mtype", STRING, b"D"), field("sub", SUBJECT, subj("H.Q"))),  # no NUL
        message(field("mtype", STRING, string("D")), field("sub", SUBJECT, bytes(bad_subject))),
        message(field("mtype", STRING, string("L")), field("sub", SUBJECT, subj("H.Q")[:3] +
                                                             b"")),  # a subject of no token
        message(field("mtype", STRING, string("D")), field("sub", SUBJECT, subj("H.Q")),
                field("data", MSG, nested)),                  # nested too deep
        message(field("mtype", STRING, string("D")), field("sub", STRING, string("H.Q"))),
        message(field("sub", SUBJECT, subj("H.Q"))),           # no "mtype"
    ]
    with Daemon(ZPD) as d:
        raw = Raw(RAW, d)
        listener = raw.spawn()
        listener.send(*init(d.port), "listen H.>", "echo ready")
        listener.wait_for("ready")
        status, lines = raw.run(init(d.port) + ["raw " + c.hex() for c in cases] +
                                ["raw " + good.hex(), "run 300"])
        check(status == 0 and "closed" not in lines, lines)
        listener.wait_for('data="after"')
        listener.send("run 200", "quit")
        _, got = listener.finish()
        check(len(recv_lines(got, "sub=[H.")) == 1, f"listener: {got}")
        check(d.errors().count("ClientReceiveCallback: Ill-formed message from client.\n") == 3,
              d.errors())
        check(d.proc.poll() is None, "daemon ended")
        raw.close()


# ---- process -------------------------------------------------------------------

def second_daemon_same_port():
    with Daemon(ZPD) as first:
        with Daemon(ZPD, port=first.port, wait=False) as second:
            check(second.wait() == 1, "second daemon did not end with status 1")
            check(second.errors() ==
                  f"{ZPD}: There is already another demon running on port tcp:{first.port}\n",
                  repr(second.errors()))


def signals():
    """SIGHUP changes nothing; SIGTERM ends the daemon with status 0."""
    with Daemon(ZPD) as d:
        status, _ = Raw(RAW, d).run(init(d.port))
        d.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        check(d.proc.poll() is None, "SIGHUP ended the daemon")
        check(d.stop() == 0, "SIGTERM status")
        check(d.output().startswith("\nZephyl daemon\n"), repr(d.output()))
        check(d.output().endswith("\n\nVersion  1.1.18  95/09/25\n"), repr(d.output()))


def no_client_timer():
    """Under a sped-up clock: without clients the daemon still runs at 850 s
    and has ended with status 0 by 950 s; a client that stays holds it; the
    timer starts again when the last client leaves; -permanent never ends."""
    # x100: 850 s of daemon time are 8.5 s from before the process started,
    # 950 s are 9.5 s from when its master port answered.
    started = time.monotonic()
    with Daemon(ZPD, faketime="+0 x100") as d:
        ready = time.monotonic()
        time.sleep(max(0.0, started + 8.5 - time.monotonic()))
        check(d.proc.poll() is None, "ended before 850 s without clients")
        check(d.wait(timeout=max(0.0, ready + 9.5 - time.monotonic())) == 0,
              "no-client exit status")
    with Daemon(ZPD, faketime="+0 x1000") as d, Daemon(ZPD, ["-permanent"],
                                                       faketime="+0 x1000") as p:
        c = Raw(RAW, d).spawn()
        c.send(*init(d.port), "echo ready")
        c.wait_for("ready")
        time.sleep(2.5)  # 2500 s of daemon time
        check(d.proc.poll() is None, "ended with a client connected")
        c.send("quit")
        c.finish()
        check(d.wait(timeout=20) == 0, "no-client exit after the last client")
        check(p.proc.poll() is None, "-permanent ended")


def self_destruct():
    """Under faketime (x100): a network session whose last client left ends
    300 s later; a client that attaches before then keeps it."""
    destroyed = f"lumo for port {{}} is being destroyed\n"
    with Daemon(ZPD, ["-debug", "256"], faketime="+0 x100") as d:
        line = destroyed.format(d.port)
        raw = Raw(RAW, d)
        raw.run(init(d.port))
        time.sleep(1.0)  # 100 s of daemon time
        keeper = raw.spawn()
        keeper.send(*init(d.port), "echo attached")
        keeper.wait_for("attached")
        time.sleep(4.0)  # 400 s
        check(line not in d.errors(), "destroyed with a client attached")
        keeper.send("quit")
        keeper.finish()
        deadline = time.monotonic() + 10
        while line not in d.errors() and time.monotonic() < deadline:
            time.sleep(0.1)
        check(d.errors().count(line) == 1, d.errors())
        check(d.errors().count("creating new lumo session") == 1, d.errors())
        raw.run(init(d.port))  # a new session on the same port
        check(d.errors().count("creating new lumo session") == 2, d.errors())


def debug_foreground_permanent():
    """-debug, with a mask or without, keeps the daemon in the starting
    process and never ends it for lack of clients: under faketime (x1000)
    1500 s pass without one, well past the 900 s that end a daemon."""
    for args in (["-debug"], ["-debug", "0"], ["-debug", "256"]):
        with Daemon(ZPD, args, foreground=False, faketime="+0 x1000") as d:
            time.sleep(1.5)
            check(d.proc.poll() is None, f"{args}: ended with status {d.proc.returncode}")
            status, lines = Raw(RAW, d).run(init(d.port))
            check(recv_lines(lines, "ZPD.INITRESP"), f"{args}: {lines}")


def trace_lines():
    """The trace bits 512, 1024 and 2048 print, on standard output, every
    envelope built ("D -> "), every message from and to a local client
    ("n -> ", "n <- " with the client's number) and every message to the
    network ("N <- "); each bit only its own lines."""
    hello = '{ mtype="D" sub=[T.Q] data="hello"}'
    for mask, prefix, wanted in [
        (512, r"D -> ", ['D -> { mtype="R" sub=[ZPD.INITRESP] data={ ipaddr={addr} ipport={port}}}',
                         'D -> { mtype="A" sub=[_ZP.INFO.SYSTEM.LISTEN.START.T.Q] data={ '
                         'ADV_CLASS="INFO" ADV_SOURCE="SYSTEM" ADV_NAME="LISTEN.START.T.Q" '
                         'sub="T.Q" refcnt=1}}']),
        (1024, r"\d+ (->|<-) ", ['{n} -> { mtype="I" userid="tester" service="{port10}" network=""}',
                               '{n} -> { mtype="L" sub=[T.Q]}', '{n} -> ' + hello,
                               '{n} <- ' + hello]),
        (2048, r"N <- ", ['N <- { mtype="A" sub=[_ZP.INFO.SYSTEM.HOST.START.{ID}] data={ '
                          'ADV_CLASS="INFO" ADV_SOURCE="SYSTEM" ADV_NAME="HOST.START.{ID}" '
                          'hostaddr={addr} network={net} class=1}}', 'N <- ' + hello]),
    ]:
        with Daemon(ZPD, ["-debug", str(mask)]) as d:
            status, lines = Raw(RAW, d).run(init(d.port) + ["listen T.Q", "data T.Q hello",
                                                            "wait 2", "run 100"])
            check(status == 0, lines)
            values = {"addr": OWN_ID.lower(), "port": "%04x" % d.port, "port10": str(d.port),
                      "ID": OWN_ID, "n": r"\d+"}
            # {net}: the interface's network number, whatever its mask.
            patterns = [re.escape(re.sub(r"\{(\w+)\}", lambda m: "\0" + m.group(1) + "\0", w))
                        for w in wanted]
            patterns = [re.sub("\0(\\w+)\0", lambda m: values.get(m.group(1), "[0-9a-f]{8}"), p)
                        for p in patterns]
            deadline = time.monotonic() + 10
            while True:
                traces = d.output().split("Version  1.1.18  95/09/25\n", 1)[1].splitlines()
                missing = [p for p in patterns if not any(re.fullmatch(p, t) for t in traces)]
                if not missing or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            check(not missing, f"{mask}: no line like {missing} in {traces}")
            others = [t for t in traces if not re.match(prefix, t)]
            check(not others, f"{mask}: lines of another kind {others}")


def fatal_host_name_and_address():
    """A host name that does not fit the 64-byte buffer ends the daemon with
    fatal error 16; a name the resolver does not know, with 17. Each runs in
    UTS and network namespaces of its own, where nothing leaves the host."""
    ok, why = namespaces_available()
    if not ok:
        raise SkipCase(why)
    spec = f"tcp:{reserve_port()}"
    for name, text in [
        ("h" * 64, "Unable to determine this host's name: gethostname() failed."),
        ("zephyl-nowhere.invalid", "Unable to determine this host's address: gethostbyname() failed."),
    ]:
        done = subprocess.run(["unshare", "--uts", "--net", "sh", "-c",
                               f'hostname "$1" && exec "$2" -foreground -listen "$3"', "sh",
                               name, ZPD, spec], capture_output=True, text=True, timeout=30)
        check(done.returncode == 1, f"{name}: status {done.returncode}: {done.stderr}")
        check(done.stderr == f"{ZPD}: {text}\n", f"{name}: {done.stderr!r}")


def namespaces_available():
    if os.geteuid() != 0:
        return False, "not root"
    probe = subprocess.run(["unshare", "--uts", "--net", "true"], capture_output=True)
    return probe.returncode == 0, "no namespaces here"


def command_line():
    """Command lines from a table: the messages, the fatal line, the status."""
    fatal = f"{ZPD}: The command line was not specified correctly.\n"
    cases = [
        (["-bogus"], f"{ZPD}: -bogus is not a valid command line option.\n" + fatal, 1),
        (["-neighbor", "hostA"], f"{ZPD}: -neighbor is not a valid command line option.\n" + fatal, 1),
        (["-all-neighbors"], f"{ZPD}: -all-neighbors is not a valid command line option.\n" + fatal, 1),
        (["-file", "/dev/null"], f"{ZPD}: -file is not a valid command line option.\n" + fatal, 1),
        (["-listen"], f"{ZPD}: -listen requires an argument\n" + fatal, 1),
        (["-debug"], f"{ZPD}: -debug requires an integer argument.\n", None),
        (["-debug", "-permanent"], f"{ZPD}: -debug requires an integer argument.\n", None),
        (["-debug", "0x100"], "", None),
        (["-permanent", "-foreground"], "", None),
    ]
    for args, errors, status in cases:
        with Daemon(ZPD, args, wait=status is None) as d:
            if status is not None:
                check(d.wait() == status, f"{args}: status {d.proc.returncode}")
            else:
                Raw(RAW, d).run(init(d.port) + ["run 100"])
                check(d.proc.poll() is None, f"{args}: ended")
            check(d.errors() == errors, f"{args}: {d.errors()!r}")
    port = reserve_port()
    with Daemon(ZPD, ["-listen", "tcp:0"], port=port, wait=False) as d:
        check(d.wait() == 1, "tcp:0")
        check(d.errors() == f"{ZPD}: can't create master port, listen = \"tcp:0\"\n", d.errors())
    with Daemon(ZPD, ["-debug", "256"]) as d:
        Raw(RAW, d).run(init(d.port) + ["run 100"])
        time.sleep(0.2)
        check("client " in d.errors() and "   hostid:    " in d.errors() and
              "creating new lumo session for hostid" in d.errors(), d.errors())


def detaches():
    """Without -foreground the starting process ends at once with status 0
    and the daemon serves on; SIGTERM ends it."""
    port = reserve_port()
    start = time.monotonic()
    done = os.system(f"{ZPD} -listen tcp:{port} >/dev/null 2>&1")
    check(done == 0 and time.monotonic() - start < 5, f"start status {done}")
    try:
        status, lines = Raw(RAW, spec=f"tcp:{port}").run(init(port))
        check(recv_lines(lines, "ZPD.INITRESP"), lines)
    finally:
        for pid in daemon_pids([ZPD, "-listen", f"tcp:{port}"]):
            os.kill(pid, signal.SIGTERM)


def daemon_pids(argv):
    """The ids of the processes whose command line is exactly argv."""
    wanted = ("\0".join(argv) + "\0").encode()
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read() == wanted:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


CASES = {f.__name__: f for f in [
    init_answer_bytes, init_refusals, init_again_same_session, init_twice_reattaches,
    listen_advisories, exactly_once, inbox_addressing, message_kinds, session_advisories,
    slow_consumer, brief_pause, large_messages_to_a_stalled_listener,
    total_bound_spares_a_listener_that_keeps_up, message_above_a_clients_byte_bound_reaches_a_reader,
    half_handshake,
    hostile_client,
    second_daemon_same_port,
    signals, no_client_timer, self_destruct, debug_foreground_permanent, trace_lines,
    fatal_host_name_and_address, command_line, detaches]}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))

"""zpd on several hosts (network namespaces of tests/netns/netbed.py), with
raw link-protocol clients (tools/zplinkraw) on each.

  test_zpd_netns.py ZPD ZPLINKRAW CASE

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import re
import shutil
import signal
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netbed  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zpd_harness import (MSG, STRING, SUBJECT, Failure, check, field, message, string,  # noqa: E402
                         subj)

ZPD, RAW = sys.argv[1], sys.argv[2]
NETRAW = os.path.join(os.path.dirname(RAW), "zpnetraw")
LINK = "tcp:7650"  # every host has its own namespace: the ports are the test's
SERVICE = "7651"
LIMIT = 90  # seconds any one client may run


def start_daemon(host, faketime=None, wrap=()):
    """zpd in host, run by the command wrap when given (its words, then
    zpd's)."""
    # A sanitizer build runs with faketime's library loaded before its own.
    env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "verify_asan_link_order=0"]))}
    zpd = host.spawn(list(wrap) + [ZPD, "-foreground", "-listen", LINK], name="zpd",
                     faketime=faketime, env=env if faketime else None)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if host.run([RAW, "--no-start", "--max-time", "5", LINK, "quit"], check=False).returncode == 0:
            return zpd
        time.sleep(0.1)
    raise Failure(f"zpd on {host.name} does not answer")


def client(host, *commands, name="client"):
    init = [f"init userid={host.name} service={SERVICE} network=", "wait 1",
            f"init userid={host.name} service={SERVICE} network= session={host.host_id()}.{name}",
            "waitfor ZPD.CONNECTED"]
    return host.spawn([RAW, "--no-start", "--max-time", str(LIMIT), LINK] + init + list(commands),
                      name=name)


def stats(proc, subject):
    """The stats line of a receiver: count, last number, gaps, disorder, bad."""
    m = proc.wait_for(rf"^stats {re.escape(subject)} count=(\d+) last=(\d+) gaps=(\d+) "
                      r"disorder=(\d+) bad=(\d+)$", timeout=LIMIT)
    return tuple(int(g) for g in m.groups())


def warm_up(subject, count=10):
    """Messages that let every receiver join the sender's broadcast series
    before the counted ones: a receiver joins at the first packet it hears."""
    return [f"data {subject} warm{i}" for i in range(count)] + ["run 200"]


def three_hosts(bed, faketime=None):
    hosts = [bed.host(n) for n in ("alpha", "beta", "gamma")]
    for h in hosts:
        start_daemon(h, faketime)
    return hosts


def fanout_in_order():
    """A client on host 1 publishes; clients on hosts 2 and 3 receive every
    message once, in order, intact; a _LOCAL subject stays on host 1."""
    with netbed.Bed() as bed:
        a, b, c = three_hosts(bed)
        count = 3000
        receivers = [client(h, "listen N.Q", "listen _LOCAL.Q", "echo ready",
                            f"waitfor seq N.Q {count} ", "run 300", "stats",
                            name="rx") for h in (b, c)]
        for r in receivers:
            r.wait_for("^ready$", timeout=20)
        local = client(a, "listen _LOCAL.Q", "echo ready", "wait 3 10000", name="local")
        local.wait_for("^ready$", timeout=20)
        sender = client(a, *warm_up("W.X"), "data _LOCAL.Q here", f"burst N.Q {count} 200",
                        "run 500", name="tx")
        check(sender.wait(timeout=LIMIT) == 0, "sender failed")
        for r in receivers:
            got = stats(r, "N.Q")
            check(got == (count, count, 0, 0, 0), f"{r.host.name}: {got}")
            check(not any("_LOCAL" in l for l in r.lines() if l.startswith("recv")),
                  f"{r.host.name} got a _LOCAL message")
        local.wait_for('data="here"')


def inbox_point_to_point():
    """An inbox subject of host 2 goes to host 2 alone: host 3, listening to
    the same subject, never sees it; so do replies back to host 1."""
    with netbed.Bed() as bed:
        a, b, c = three_hosts(bed)
        inbox = f"_INBOX.{b.host_id()}.mine"
        back = f"_INBOX.{a.host_id()}.back"
        rb = client(b, f"listen {inbox}", "echo ready", f"waitfor seq {inbox} 200 ", "run 200",
                    "stats", f"data {back} thanks", "run 500", name="rx")
        rc = client(c, f"listen {inbox}", f"listen {back}", "echo ready", "run 6000", "stats",
                    name="rx")
        for r in (rb, rc):
            r.wait_for("^ready$", timeout=20)
        sender = client(a, f"listen {back}", f"burst {inbox} 200 100", "waitfor thanks",
                        name="tx")
        check(stats(rb, inbox) == (200, 200, 0, 0, 0), f"beta: {rb.lines()[-3:]}")
        check(sender.wait(timeout=LIMIT) == 0, "the reply to host 1 did not arrive")
        check(rc.wait(timeout=LIMIT) == 0, "gamma client failed")
        check(not [l for l in rc.lines() if l.startswith("seq") or "thanks" in l],
              f"gamma saw point-to-point traffic: {rc.lines()[-5:]}")


def other_unicast_source():
    """Hosts whose kernel would send unicast from a second address of the
    LAN interface (the network's route names it as its src), not from the
    session's: 1,000 point-to-point messages each way all arrive, with
    their acks, naks and retransmission requests, and no door drops
    anything."""
    count = 1000
    with netbed.Bed() as bed:
        hosts = [bed.host(n) for n in ("alpha", "beta")]
        for i, h in enumerate(hosts):
            other = f"{bed.networks[0].prefix}.{200 + i}"
            h.run(["ip", "addr", "add", f"{other}/24", "dev", h.iface()])
            h.run(["ip", "route", "replace", f"{bed.networks[0].prefix}.0/24", "dev", h.iface(),
                   "src", other])
        daemons = [start_daemon(h) for h in hosts]
        inboxes = [f"_INBOX.{h.host_id()}.mine" for h in hosts]
        receivers = [client(h, f"listen {inbox}", "echo ready", f"waitfor seq {inbox} {count} ",
                            "stats", name="rx") for h, inbox in zip(hosts, inboxes)]
        for r in receivers:
            r.wait_for("^ready$", timeout=20)
        senders = [client(h, f"burst {inbox} {count} 100 2000", "run 500", name="tx")
                   for h, inbox in zip(hosts, reversed(inboxes))]
        for r, inbox in zip(receivers, inboxes):
            got = stats(r, inbox)
            check(got == (count, count, 0, 0, 0), f"{r.host.name}: {got}")
        for p in senders:
            check(p.wait(timeout=LIMIT) == 0, f"{p.host.name}: sender failed")
        for d in daemons:
            check("dropping a packet" not in open(d.err_path).read(), open(d.err_path).read())


def restart_within_a_second():
    """zpd killed (SIGKILL) and up again within the second its network
    session started in, as when the client library restarts it after a
    crash: a listener on another host gets the 100 messages published after
    the restart as it got the 100 before (receivers tell the new daemon's
    series from the old by its incarnation). The restart is tried afresh
    until it falls within one second, at most 8 times."""
    count = 100
    with netbed.Bed() as bed:
        a, b = bed.host("alpha"), bed.host("beta")
        start_daemon(b)
        for attempt in range(8):
            before, after = f"F.BEFORE{attempt}", f"F.AFTER{attempt}"
            rx = client(b, f"listen {before}", f"listen {after}", "echo ready",
                        f"waitfor seq {before} {count} ", f"waitfor seq {after} {count} ", "stats",
                        name="rx")
            rx.wait_for("^ready$", timeout=20)
            zpd = start_daemon(a)  # no session until a client comes
            time.sleep(1 - time.time() % 1)
            began = time.time()
            client(a, f"burst {before} {count} 100", "run 200", name="tx")
            rx.wait_for(rf"^seq {before} {count} ok=1$", timeout=20)
            zpd.signal(signal.SIGKILL)
            zpd.wait(timeout=10)
            zpd = start_daemon(a)
            if int(time.time()) != int(began):  # not the case: try again
                zpd.stop()
                rx.stop()
                continue
            client(a, f"burst {after} {count} 100", "run 200", name="tx")
            check(stats(rx, after) == (count, count, 0, 0, 0), f"{rx.lines()[-4:]}")
            return
        raise Failure("zpd did not restart within a second in 8 attempts")


def loss_recovered():
    """With 20 % of the datagrams lost on the way into a receiver, nothing is
    lost: every message arrives once and in order."""
    with netbed.Bed() as bed:
        a, b, c = three_hosts(bed, faketime=4)  # recovery rounds 4 times faster
        b.loss(20, port=SERVICE)
        count = 1500
        receivers = [client(h, "listen L.Q", "echo ready", f"waitfor seq L.Q {count} ", "stats",
                            name="rx") for h in (b, c)]
        for r in receivers:
            r.wait_for("^ready$", timeout=20)
        sender = client(a, *warm_up("W.X"), f"burst L.Q {count} 300 1000", "run 1000",
                        name="tx")
        check(sender.wait(timeout=LIMIT) == 0, "sender failed")
        for r in receivers:
            got = stats(r, "L.Q")
            check(got == (count, count, 0, 0, 0), f"{r.host.name}: {got}")
        check(b.rule_count() > 0, "the loss rule dropped nothing")


def dataloss_advisory():
    """A receiver cut off while more messages go out than its window holds is
    told: _ZP.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST with the sender and the
    number lost, once the jump that caught up stands (20 s on)."""
    with netbed.Bed() as bed:
        a, b = bed.host("alpha"), bed.host("beta")
        for h in (a, b):
            start_daemon(h)
        rx = client(b, "listen D.Q", "listen _ZP.ERROR.SYSTEM.DATALOSS.>", "echo ready",
                    "waitfor seq D.Q 3 ", "run 20000", "waitfor DATALOSS.INBOUND.BCAST",
                    name="rx")
        rx.wait_for("^ready$", timeout=20)
        tx = client(a, *warm_up("D.Q", 3), "echo cut", name="tx")
        tx.wait_for("^cut$", timeout=20)
        check(tx.wait(timeout=LIMIT) == 0, "warm-up sender failed")
        b.loss(100, port=SERVICE, src=a.addr())
        tx = client(a, "burst D.Q 2200 50", "run 500", name="tx2")
        check(tx.wait(timeout=LIMIT) == 0, "sender failed")
        b.loss(0)
        tx = client(a, "burst D.Q 3 50", "run 500", name="tx3")
        line = rx.wait_for(r"DATALOSS\.INBOUND\.BCAST\].*", timeout=60).group(0)
        check(f'host="{a.addr()}"' in line and re.search(r"lost=(\d+)", line), line)
        check(rx.wait(timeout=LIMIT) == 0, "receiver did not recover")
        tx.wait(timeout=LIMIT)


def hostile_network():
    """Malformed envelopes that another host's engine delivers are dropped
    with their lines; what comes after them is still delivered."""
    def envelope(mtype, sub=None, data=None):
        fields = [field("mtype", STRING, string(mtype))] if mtype is not None else []
        if sub is not None:
            fields.append(field("sub", SUBJECT, subj(sub)))
        if data is not None:
            fields.append(field("data", STRING, string(data)))
        return message(*fields)
    good = envelope("D", "H.Q", "after")
    cases = [
        envelope("D", "H.Q", "before"),
        good[:6],                                        # shorter than a header
        struct.pack("!I", len(good) + 9) + good[4:],     # longer than what was delivered
        good[:8] + bytes([60]) + good[9:],               # a name running past the end
        envelope(None, "H.Q", "x"),                      # no "mtype"
        envelope("D", None, "x"),                        # no "sub"
        envelope("R", "H.Q", "x"),                       # a kind daemons do not exchange
        envelope("WA"),                                  # router control: ignored by zpd
        message(field("mtype", STRING, string("D")), field("sub", SUBJECT, subj("H.Q")),
                field("data", MSG, b"\0\0\0\x08\0\0\0\0")),  # nested without magic
        good,
    ]
    with netbed.Bed() as bed:
        a, b = bed.host("alpha"), bed.host("beta")
        zpd = start_daemon(a)
        rx = client(a, "listen H.>", "echo ready", 'waitfor data="after"', name="rx")
        rx.wait_for("^ready$", timeout=20)
        peer = b.spawn([NETRAW, "--max-time", "30", SERVICE, a.broadcast()] +
                       [f"hex {c.hex()}" for c in cases] + ["run 1000"], name="netraw")
        check(peer.wait(timeout=40) == 0, "zpnetraw failed")
        check(rx.wait(timeout=LIMIT) == 0, "the message after the bad ones did not arrive")
        got = [l for l in rx.lines() if l.startswith("recv") and "H.Q" in l]
        check(len(got) == 2, f"delivered: {got}")
        errors = open(zpd.err_path).read()
        for line in ("LumoReceiveCallback: inconsistent message lengths 6 vs 0\n",
                     f"LumoReceiveCallback: inconsistent message lengths {len(good)} vs "
                     f"{len(good) + 9}\n",
                     ": Unable to extract type from incoming message.\n",
                     ": Unable to get subject of incoming message.\n",
                     ": Incoming network message of unknown type.\n"):
            check(line in errors, f"no {line!r} in {errors!r}")
        check(errors.count("Unable to extract type") == 3, errors)
        check(zpd.running(), "zpd ended")


def unprivileged_buffers():
    """A daemon without CAP_NET_ADMIN cannot pass the system's cap on socket
    buffers (the privileged request is refused): it asks the ordinary way
    and gets the cap. With net.core.rmem_max raised to 6 MiB for the test
    (a setting of the whole machine, restored afterwards), its session's
    socket reads back 12 MiB of receive buffer (Linux reads back twice what
    it grants: the 8 MiB asked, capped at 6), neither the default nor the
    16 MiB of a privileged daemon; its send buffer is the smaller of the
    4 MiB asked and wmem_max, and it reports no short buffer."""
    if shutil.which("capsh") is None:
        sys.exit(netbed.SKIP)
    cap, setting = 6 << 20, "/proc/sys/net/core/rmem_max"
    with open(setting) as f:
        old = f.read().strip()
    try:
        if int(old) < cap:
            with open(setting, "w") as f:
                f.write(str(cap))
        with open(setting) as f:
            cap = int(f.read())
        with open("/proc/sys/net/core/wmem_max") as f:
            send_cap = int(f.read())
        with netbed.Bed() as bed:
            a = bed.host("alpha")
            zpd = start_daemon(a, wrap=["capsh", "--drop=cap_net_admin", "--", "-c",
                                        'exec "$0" "$@"'])
            client(a, "echo attached").wait_for("^attached$", timeout=20)
            out = a.run(["ss", "-uampn", "sport", "=", f":{SERVICE}"]).stdout
            pid = int(re.search(r"pid=(\d+)", out).group(1))
            with open(f"/proc/{pid}/status") as f:
                caps = int(re.search(r"CapEff:\s+([0-9a-f]+)", f.read()).group(1), 16)
            check(not caps & 1 << 12, "zpd runs with CAP_NET_ADMIN")
            rb, tb = (int(re.search(rf"{k}(\d+)", out).group(1)) for k in ("rb", "tb"))
            check(rb == 2 * min(8 << 20, cap), f"receive buffer {rb}: {out}")
            check(tb == 2 * min(4 << 20, send_cap), f"send buffer {tb}: {out}")
            check("was asked" not in open(zpd.err_path).read(), open(zpd.err_path).read())
    finally:
        with open(setting, "w") as f:
            f.write(old)


CASES = {f.__name__: f for f in (fanout_in_order, inbox_point_to_point, other_unicast_source,
                                 restart_within_a_second, loss_recovered,
                                 dataloss_advisory, hostile_network, unprivileged_buffers)}

if __name__ == "__main__":
    netbed.run_case(CASES, sys.argv[3], (Failure,))

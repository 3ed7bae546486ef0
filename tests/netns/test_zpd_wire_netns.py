"""What zpd puts on the network and takes from it, seen from other hosts
that run no daemon, only captures and raw network peers (network
namespaces, zpd under faketime).

  test_zpd_wire_netns.py ZPD ZPLINKRAW CASE

A case passes with status 0 and fails with 1; 77 says that this machine
has no network namespaces for it (or the test is not root).
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import netbed  # noqa: E402
from query_wire import Querier  # noqa: E402
from zpd_harness import (FAKED_CLOCK_TRIES, IPDATA, MSG, STRING, SUBJECT, Failure, RawProc,  # noqa: E402
                         check, field, message, start_in_host, string, subj)

ZPD, RAW = sys.argv[1], sys.argv[2]
NETRAW = os.path.join(os.path.dirname(RAW), "zpnetraw")
LINK = "tcp:7630"      # the daemon's master port, inside its namespace
PORTS = (7631, 7632)   # two network sessions
SPEED = 100            # faketime: the 900 s no-client timer takes 9 s
LIMIT = 60             # seconds any client or capture may run


def start_daemon(host, *options):
    return start_in_host(host, ZPD, RAW, LINK, faketime=SPEED, options=options)


def client(host, port, name, *commands):
    """A raw client of host's daemon on the session of udp port, that printed
    "ready" after its commands."""
    proc = RawProc(host.argv([RAW, "--no-start", "--hex", "--stdin", "--max-time", str(LIMIT)] +
                             FAKED_CLOCK_TRIES + [LINK]))
    proc.send(f"init userid=t service={port} network=", "wait 1",
              f"init userid=t service={port} network= session={name}", "waitfor ZPD.CONNECTED",
              *commands, "echo ready")
    proc.wait_for("ready", timeout=30)
    return proc


def capture(host, port):
    proc = host.spawn(["python3", os.path.join(HERE, "udpcapture.py"), str(port), "100000",
                       str(LIMIT)], name=f"capture{port}")
    proc.wait_for("^ready")
    return proc


def host_stop(host):
    """HOST.STOP of host as its daemon sends it, the envelope byte for byte."""
    octets = bytes(map(int, host.addr().split(".")))
    return message(field("mtype", STRING, string("A")),
                   field("sub", SUBJECT, subj(f"_ZP.INFO.SYSTEM.HOST.STOP.{host.host_id()}")),
                   field("data", MSG, message(
                       field("ADV_CLASS", STRING, string("INFO")),
                       field("ADV_SOURCE", STRING, string("SYSTEM")),
                       field("ADV_NAME", STRING, string(f"HOST.STOP.{host.host_id()}")),
                       field("hostaddr", IPDATA, octets),
                       field("network", IPDATA, octets[:3] + b"\0"))))


def stops(cap, host):
    """The datagrams from host that the capture saw carrying host's
    HOST.STOP envelope."""
    wanted = host_stop(host).hex()
    return [line for line in cap.lines()
            if line.startswith(f"datagram {host.addr()} ") and wanted in line]


def datagrams_from(cap, host):
    return len([line for line in cap.lines() if line.startswith(f"datagram {host.addr()} ")])


# ---- cases -------------------------------------------------------------------

def sigterm_every_session(bed):
    """SIGTERM with clients on two sessions: HOST.STOP leaves on both ports,
    and the daemon ends with status 0."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    caps = [capture(beta, p) for p in PORTS]
    zpd = start_daemon(alpha)
    clients = [client(alpha, p, f"C{p}") for p in PORTS]
    time.sleep(0.5)
    check(all(stops(c, alpha) == [] for c in caps), "HOST.STOP while clients are attached")
    zpd.signal(signal.SIGTERM)
    check(zpd.wait(timeout=10) == 0, "status after SIGTERM")
    for port, cap in zip(PORTS, caps):
        netbed_wait(lambda: stops(cap, alpha), f"HOST.STOP on port {port}")
    for c in clients:
        c.kill()


def no_client_expiry(bed):
    """With no client left, the daemon ends 900 s later. A session whose
    engine still holds unacknowledged point-to-point data (to a host that
    never answers) outlives its 300 s self-destruct timer, keeps
    retransmitting, and announces HOST.STOP once more at that end; a session
    without such data is gone by then and says nothing more."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    caps = [capture(beta, p) for p in PORTS]
    zpd = start_daemon(alpha)
    held, plain = PORTS
    # The engine of the first session asks the silent host for 2000 s.
    reply = f"_INBOX.{alpha.host_id()}.answers"
    q = Querier(client(alpha, held, "Q", f"listen {reply}"), reply)
    q.ask(f"_INBOX.{alpha.host_id()}.DAEMON", ("op", "set"), ("what", "tune"),
          ("AckmeRetries", 1000))
    check(dict(q.answer())["AckmeRetries"] == 1000, "tune answer")
    q.proc.send(f"data _INBOX.{beta.host_id()}.X unanswered", "run 200", "quit")
    q.proc.finish()
    other = client(alpha, plain, "P")
    other.send("quit")
    other.finish()
    left = time.monotonic()
    for port, cap in zip(PORTS, caps):
        netbed_wait(lambda: len(stops(cap, alpha)) == 1, f"HOST.STOP on port {port} at leaving")
    held_cap, plain_cap = caps
    # Past its 300 s and 600 s timers the held session still retransmits.
    time.sleep(max(0.0, left + 650 / SPEED - time.monotonic()))
    check(zpd.running(), "ended before 650 s")
    at_650 = datagrams_from(held_cap, alpha)
    check(zpd.wait(timeout=20) == 0, "no-client exit status")
    ended = (time.monotonic() - left) * SPEED
    check(850 <= ended <= 1300, f"ended {ended:.0f} s of faked time after the last client left")
    time.sleep(0.5)
    check(datagrams_from(held_cap, alpha) >= at_650 + 3,
          f"held session: {datagrams_from(held_cap, alpha) - at_650} datagrams after 650 s")
    check(len(stops(held_cap, alpha)) == 2,
          f"HOST.STOPs on the held session: {len(stops(held_cap, alpha))}")
    check(len(stops(plain_cap, alpha)) == 1,
          f"HOST.STOPs on the plain session: {len(stops(plain_cap, alpha))}")


def network_trace(bed):
    """With trace bit 2048 every envelope from the network is printed as
    "N -> " and every one handed to it as "N <- ", on standard output."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    zpd = start_daemon(alpha, "-debug", "2048")
    c = client(alpha, PORTS[0], "T", "listen W.Q")
    sent = message(field("mtype", STRING, string("D")), field("sub", SUBJECT, subj("W.Q")),
                   field("data", STRING, string("from beta")))
    peer = beta.spawn([NETRAW, "--max-time", "30", str(PORTS[0]), alpha.broadcast(),
                       f"hex {sent.hex()}", "run 1000"], name="netraw")
    check(peer.wait(timeout=40) == 0, "zpnetraw failed")
    c.wait_for('data="from beta"', timeout=20)
    c.send(f"data W.R to-the-network", "run 200", "quit")
    c.finish()
    netbed_wait(lambda: 'N <- { mtype="D" sub=[W.R] data="to-the-network"}' in zpd.lines(),
                "the trace of the message to the network")
    check('N -> { mtype="D" sub=[W.Q] data="from beta"}' in zpd.lines(), zpd.lines())
    check(not [l for l in zpd.lines()[6:] if not l.startswith(("N <- ", "N -> "))],
          f"other lines: {zpd.lines()}")


def netbed_wait(pred, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


def on_a_bed(case):
    def run():
        with netbed.Bed() as bed:
            case(bed)
    return run


CASES = {f.__name__: on_a_bed(f) for f in (sigterm_every_session, no_client_expiry,
                                           network_trace)}


if __name__ == "__main__":
    netbed.run_case(CASES, sys.argv[3], (Failure,))

"""Lumo engines on real UDP sockets in separate hosts (network namespaces),
with datagrams dropped and duplicated by nftables rules.

  test_lumo.py TOOL CASE

TOOL is the lumo_udp_tool executable; CASE one of the functions named in
CASES below. Exit status 0 when the case passes, 1 when it fails, 77 when
the machine cannot run it (not root, no network namespaces).
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumotool  # noqa: E402
import netbed  # noqa: E402
from lumotool import mixed_size, message, fnv1a, parse  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zpd_harness import Failure, check  # noqa: E402

PORT = 7620
MESSAGES = 2000
# Recovery rounds of tens or hundreds of milliseconds instead of seconds,
# so that a run with 20 % loss ends in seconds, with retries for 5 s before
# anything is given up; the same tuning for every engine.
FAST = [w for t in ("BcRetReqGap=0.3", "BcRetGap=0.3", "NullBcInit=0.2", "NullBcGap=0.2",
                    "BcRetReqCount=17", "AckmeGap=0.02", "NakGap=0.02", "AckmeRetries=250",
                    "NakRetries=250") for w in ("--tune", t)]
LIMIT = 90  # seconds any one program may run


def tool(host, role, *args, faketime=None):
    return lumotool.start(TOOL, host, role, PORT, *args, faketime=faketime, limit=LIMIT)


def check_in_order(proc, source, destination, count):
    """Every message 1..count from source delivered once, in order, intact."""
    deliveries, events, stats = parse(proc)
    numbers = [int(d["num"]) for d in deliveries]
    check(len(numbers) == count, f"{proc.host.name}: {len(numbers)} deliveries, expected {count}")
    wrong = [(i + 1, n) for i, n in enumerate(numbers) if n != i + 1]
    check(not wrong, f"{proc.host.name}: delivery (position, number) out of order: {wrong[:5]}")
    for d in deliveries:
        n, length = int(d["num"]), int(d["len"])
        check(d["ok"] == "1", f"{proc.host.name}: message {n} corrupted")
        check((d["src"], d["dst"]) == (source, destination), f"{proc.host.name}: message {n} from {d['src']}")
        check(length == mixed_size(n), f"{proc.host.name}: message {n} has {length} bytes")
        if length <= 3000:  # an independent check of the bytes for the small ones
            check(int(d["sum"], 16) == fnv1a(message(n, length)), f"{proc.host.name}: message {n} checksum")
    check(not events, f"{proc.host.name}: events {events}")
    return stats


def finish(proc):
    """Ends a tool that lingers until a signal; its exit status must be 0."""
    proc.signal(signal.SIGTERM)
    check(proc.wait(timeout=10) == 0, f"{proc.name} on {proc.host.name} failed")
    proc.wait_for(r"^done ", timeout=1)


def broadcast_loss(bed):
    """Three hosts; the two receivers lose 20 % of what arrives; 2,000
    broadcast messages of mixed sizes reach both complete and in order."""
    alpha, beta, gamma = (bed.host(n) for n in ("alpha", "beta", "gamma"))
    for h in (beta, gamma):
        h.loss(20, port=PORT)
    receivers = [tool(h, "receiver", "--expect", str(MESSAGES), "--linger", "500", *FAST) for h in (beta, gamma)]
    # A receiver joins at the first packet it hears: the warm-up makes sure
    # that this is not one of the counted messages.
    sender = tool(alpha, "sender", "--send", str(MESSAGES), "--warmup", "50", *FAST)
    lumotool.release(sender, receivers)
    for rx in receivers:
        check(rx.wait(timeout=LIMIT) == 0, f"receiver on {rx.host.name} failed")
    finish(sender)
    for rx in receivers:
        stats = check_in_order(rx, alpha.addr(), "0", MESSAGES)
        check(stats["otbcRxReqT"] > 0, f"{rx.host.name} never asked for a packet again")
        check(rx.host.rule_count("loss") > 0, f"{rx.host.name}: nothing dropped")
    _, events, stats = parse(sender)
    check(stats["otbcMsgsT"] > MESSAGES and stats["ibbcRxReqT"] > 0, f"sender counters {stats}")  # warm-up too
    check(not events, f"sender events {events}")


def point_to_point_loss_dup(bed):
    """Two hosts that each lose 20 % of what arrives and send 10 % of what
    leaves twice; 2,000 point-to-point messages arrive exactly once, in
    order, and the sender sees them all acknowledged."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    for h in (alpha, beta):
        h.loss(20, port=PORT)
        h.dup(10, port=PORT)
    rx = tool(beta, "receiver", "--expect", str(MESSAGES), *FAST)
    sender = tool(alpha, "sender", "--send", str(MESSAGES), "--to", beta.addr(), "--linger", "0", *FAST)
    check(sender.wait(timeout=LIMIT) == 0, "sender failed")
    sender.wait_for(rf"^sent count={MESSAGES} ", timeout=1)
    finish(rx)
    stats = check_in_order(rx, alpha.addr(), beta.addr(), MESSAGES)
    check(stats["ibptRecvdT"] > stats["otptMsgsT"], f"receiver counters {stats}")
    check(beta.rule_count("loss") > 0 and alpha.rule_count("dup") > 0, "the rules did nothing")
    _, events, stats = parse(sender)
    check(stats["otptMsgsT"] == MESSAGES, f"sender counters {stats}")
    check(not events, f"sender events {events}")


def stopped_receiver(bed):
    """A receiver that stops answering is reported unreachable: first a
    conversation with it works, then it is stopped (SIGSTOP) and a sender
    with the default tuning, under faketime 10 times faster, gives it up
    with LUMO_HOST_UNREACHABLE (host, 0) once eleven ackmes 2 s apart went
    unanswered: 22 s of its time, about 2 s of ours."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    rx = tool(beta, "receiver", "--expect", "20")
    first = tool(alpha, "sender", "--send", "20", "--to", beta.addr(), "--linger", "0", *FAST)
    check(first.wait(timeout=30) == 0, "first sender failed")
    rx.wait_for(r"^complete count=20 ", timeout=5)
    rx.signal(signal.SIGSTOP)
    start = time.monotonic()
    second = tool(alpha, "sender", "--send", "5", "--to", beta.addr(), faketime=10)
    line = second.wait_for(r"^event .*name=LUMO_HOST_UNREACHABLE.*", timeout=30).group(0)
    elapsed = time.monotonic() - start
    check(f"a={beta.addr()} b=0" in line, f"wrong event: {line}")
    check(elapsed < 15, f"unreachable after {elapsed:.1f} s")
    # Nothing is left unacknowledged once the host is dropped.
    faked = float(second.wait_for(r"^sent count=5 seconds=([\d.]+)", timeout=5).group(1))
    check(21 <= faked <= 32, f"dropped after {faked:.1f} s of the sender's time")
    finish(second)
    _, events, _ = parse(second)
    check(len(events) == 1, f"events {events}")


CASES = {f.__name__: f for f in (broadcast_loss, point_to_point_loss_dup, stopped_receiver)}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    TOOL = os.path.abspath(sys.argv[1])
    ok, why = netbed.available()
    if not ok:
        print(f"skipped: {why}")
        sys.exit(netbed.SKIP)
    start = time.monotonic()
    try:
        with netbed.Bed() as bed:  # writes the programs' logs when the case fails
            CASES[sys.argv[2]](bed)
    except (Failure, netbed.NetbedError) as e:
        print(f"FAILED {sys.argv[2]}: {e}")
        sys.exit(1)
    print(f"passed {sys.argv[2]} in {time.monotonic() - start:.1f} s")

"""What queries to a daemon's inbox can make zpd send and hold, each case an
attack and its victim (network namespaces of netbed.py, raw link-protocol
clients, nftables counters of what reaches the victim).

  test_hostile_query.py ZPD ZPLINKRAW CASE
  test_hostile_query.py ask ADDRESS PORT SOURCE REPLY_HOST SESSION COUNT
      (run inside a host: COUNT "get subscriptions" queries for SESSION, as
      Lumo broadcasts from SOURCE, with the reply subject naming REPLY_HOST;
      from SOURCE's address when this host has it, else from its own)

Bounds, as the daemon README gives them: answers to one host hold at most
4 MiB in progress or unacknowledged and leave at 1 MiB a second after a
first 4 MiB; all answers together hold at most 64 MiB.

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import re
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import netbed  # noqa: E402
import test_hostile_daemon as hostile  # noqa: E402
from query_wire import Querier, query_envelope  # noqa: E402
from zpd_harness import Failure, check  # noqa: E402

MiB = 1 << 20
HOST_BURST = 4 * MiB     # what one host may hold, and its first bytes at once
HOST_RATE = 1 * MiB      # bytes a second to one host after them
TOTAL = 64 * MiB         # all answers in progress or unacknowledged
UDP = hostile.UDP


def ask(address, port, source, reply_host, session, count):
    """The attacker: plain UDP, the Lumo header naming source."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((source, 0))
    except OSError:
        pass  # not an address of this host: the header alone is forged
    inbox = "_INBOX." + "".join(f"{int(b):02X}" for b in address.split(".")) + ".DAEMON"
    reply_id = "".join(f"{int(b):02X}" for b in reply_host.split("."))
    for i in range(int(count)):
        env = query_envelope(inbox, f"_INBOX.{reply_id}.x{i}", ("op", "get"),
                             ("what", "subscriptions"), ("session", session))
        s.sendto(hostile.lumo_broadcast(source, env, seq=1001 + i), (address, int(port)))
        if i % 20 == 19:
            time.sleep(0.005)
    print(f"asked {count}", flush=True)


# ---- the bed -------------------------------------------------------------------

def listener_of(host, name, count):
    """A client of host's daemon listening to count subjects of 60 bytes or
    so: its subscriptions answer is about 70 bytes a subject."""
    proc = hostile.client(host, name)
    proc.send(*[f"listen FEED.{'s' * 48}.n{i:06d}" for i in range(count)], "echo listening")
    proc.wait_for("listening", timeout=120)
    return proc


def count_from(host, source):
    """Counts, in host, the bytes of the datagrams addressed to it alone from
    source to the daemons' port; returns a function that reads the count."""
    host.nft(f"table inet qcount {{\n chain c {{\n"
             f"  type filter hook input priority -10; policy accept;\n"
             f"  ip saddr {source} ip daddr {host.addr()} udp dport {UDP} counter\n }}\n}}\n")

    def read():
        out = netbed._run(["ip", "netns", "exec", host.ns, "nft", "list", "table", "inet",
                           "qcount"]).stdout
        return int(re.search(r"counter packets \d+ bytes (\d+)", out).group(1))
    return read


def settled(read, quiet=1.5, limit=40):
    """The count once it has not moved for quiet seconds (at most limit)."""
    deadline = time.monotonic() + limit
    last, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def subscriptions_reach(querier, target, session, count):
    """A real query from another host gets the whole answer."""
    querier.ask(f"_INBOX.{target.host_id()}.DAEMON", ("op", "get"), ("what", "subscriptions"),
                ("session", session))
    parts = querier.answer_parts(200)
    listed = sum(1 for part in parts for name, _ in part if name is None)
    check(parts[-1][-1] == ("end", 1) and listed == count, f"{listed} subjects in {len(parts)}")


# ---- cases -----------------------------------------------------------------------

def forged_reply_subject():
    """An attacker sends alpha 300 "get subscriptions" queries of a
    5,000-listen session (about 350 kB an answer), naming in the reply
    subject an inbox of beta, the victim. From its own address: beta gets
    no answer at all. In beta's name (the header forged, then the address
    as well): beta gets at most 4 MiB and then 1 MiB a second, not 100 MB.
    A real query from delta still gets its whole answer."""
    subjects = 5000
    with netbed.Bed() as bed:
        alpha, beta, gamma, delta = (bed.host(n) for n in ("alpha", "beta", "gamma", "delta"))
        zpd = hostile.start_daemon(alpha)
        for h in (beta, delta):
            hostile.start_daemon(h)
        listener_of(alpha, "BIG.alpha", subjects)
        hostile.client(beta, "V.beta")
        reply = f"_INBOX.{delta.host_id()}.answers"
        real = Querier(hostile.client(delta, "Q.delta", f"listen {reply}"), reply)
        subscriptions_reach(real, alpha, "BIG.alpha", subjects)
        at_victim = count_from(beta, alpha.addr())

        def attack(source):
            before = settled(at_victim)
            start = time.monotonic()
            gamma.run([sys.executable, __file__, "ask", alpha.addr(), str(UDP), source,
                       beta.addr(), "BIG.alpha", "300"], timeout=60)
            got = settled(at_victim) - before
            print(f"queries from {source}: {got} bytes at beta", flush=True)
            return got, time.monotonic() - start

        got, _ = attack(gamma.addr())
        check(got < 64 * 1024, f"beta got {got} bytes from alpha for gamma's queries")
        said = open(zpd.err_path).read()
        check(said.count(f"query from host {gamma.host_id()} names host {beta.host_id()} "
                         "in its reply subject, not answered\n") == 1, said[-400:])

        got, seconds = attack(beta.addr())
        # IP, UDP and Lumo headers add about 4 %; the last answer may
        # begin just inside the bound.
        bound = 1.1 * (HOST_BURST + HOST_RATE * seconds + 400 * 1024)
        check(got <= bound, f"beta got {got} bytes in {seconds:.1f} s (bound {bound:.0f})")

        gamma.run(["ip", "addr", "add", f"{beta.addr()}/32", "dev", gamma.iface()])
        for knob in ("arp_ignore=8", "arp_announce=2"):
            gamma.run(["sysctl", "-q", f"net.ipv4.conf.all.{knob}"])
        got, seconds = attack(beta.addr())
        bound = 1.1 * (HOST_BURST + HOST_RATE * seconds + 400 * 1024)
        check(got <= bound, f"address forged too: beta got {got} bytes in {seconds:.1f} s")

        subscriptions_reach(real, alpha, "BIG.alpha", subjects)
        check(zpd.running(), "zpd ended")


def unacknowledged_answers():
    """A local client asks for the subscriptions of a 20,000-listen session
    (about 1.4 MB an answer) 100 times, each answer to an address of the
    network where no host is: nothing acknowledges them, and the daemon's
    memory grows by no more than the 64 MiB that answers may hold (not the
    140 MB asked for; eight addresses at 4 MiB and one answer each come
    to less). Victim: a real query from another host still gets its whole
    answer at once."""
    subjects, queries = 20000, 100
    with netbed.Bed() as bed:
        alpha, beta = bed.host("alpha"), bed.host("beta")
        zpd = hostile.start_daemon(alpha)
        hostile.start_daemon(beta)
        listener_of(alpha, "BIG.alpha", subjects)
        asker = hostile.client(alpha, "A.alpha")
        reply = f"_INBOX.{beta.host_id()}.answers"
        real = Querier(hostile.client(beta, "Q.beta", f"listen {reply}"), reply)
        inbox = f"_INBOX.{alpha.host_id()}.DAEMON"
        time.sleep(1)
        before = hostile.rss_kb(zpd)
        # Eight addresses of the bed's network (198.18.0.0/24) where no
        # host is, a batch of ten queries every 0.3 s.
        prefix = alpha.host_id()[:6]
        for i in range(queries):
            nobody = f"{prefix}{0x80 + i % 8:02X}"
            asker.send("raw " + query_envelope(inbox, f"_INBOX.{nobody}.x", ("op", "get"),
                                               ("what", "subscriptions"),
                                               ("session", "BIG.alpha")).hex())
            if i % 10 == 9:
                asker.send("run 300")
        asker.send("echo asked")
        asker.wait_for("asked", timeout=30)
        time.sleep(5)
        grown = (hostile.rss_kb(zpd) - before) * 1024
        print(f"zpd grew by {grown / MiB:.0f} MiB", flush=True)
        check(grown <= TOTAL + 16 * MiB, f"zpd grew by {grown / MiB:.0f} MiB")
        subscriptions_reach(real, alpha, "BIG.alpha", subjects)
        check(zpd.running(), "zpd ended")


CASES = {f.__name__: f for f in (forged_reply_subject, unacknowledged_answers)}

if __name__ == "__main__":
    if sys.argv[1] == "ask":
        ask(*sys.argv[2:8])
        sys.exit(0)
    hostile.ZPD, hostile.RAW = sys.argv[1], sys.argv[2]
    netbed.run_case(CASES, sys.argv[3], (Failure, AssertionError))

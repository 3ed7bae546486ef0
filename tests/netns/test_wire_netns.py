"""What one host's zpd tells the others, seen from another host (network
namespaces): when it announces itself, and which of its advisories stay
at home.

  test_wire_netns.py ZPD ZPLINKRAW CASE

Exit status 0 when the case passes, 1 when it fails, 77 when the machine
cannot run it (not root, no network namespaces).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_hosts_netns import UDP, client, is_advisory, main, start_daemon, watcher  # noqa: E402
from query_wire import Reader  # noqa: E402
from zpd_harness import check  # noqa: E402


def host_announced_again(bed):
    """A repeated first "I" of the only client changes nothing the network
    sees; when that client has left and a new one attaches, the host says
    HOST.START again and its HOST.STATUS keeps coming."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    start_daemon(alpha)
    start_daemon(beta)
    wb = watcher(beta)
    first = client(alpha, "FIRST")
    wb.next(is_advisory("START", alpha), timeout=15)
    first.send(f"init userid=first service={UDP} network=", "wait 3", "echo again")
    first.wait_for("again")
    first.send("quit")
    first.finish()
    client(alpha, "SECOND")
    # Alpha's own announcements (not those beta makes up) up to a status
    # that follows a start.
    seen = []

    def note(sub, data):
        seen.extend(k for k in ("START", "STOP") if is_advisory(k, alpha)(sub, data))
        return is_advisory("STATUS", alpha)(sub, data) and seen[-1:] == ["START"]

    wb.next(note, timeout=15)
    check(seen == ["STOP", "START"], f"alpha announced {seen}")
    wb.next(is_advisory("STATUS", alpha), timeout=15)


def local_listen_stays_local(bed):
    """LISTEN.START of a "_LOCAL" subject reaches the clients of its own
    host only; that of an ordinary subject reaches the other host too."""
    alpha, beta = bed.host("alpha"), bed.host("beta")
    start_daemon(alpha)
    start_daemon(beta)
    listens = "_ZP.INFO.SYSTEM.LISTEN.>"
    here = Reader(client(alpha, "W.HERE", f"listen {listens}"))
    there = Reader(client(beta, "W.THERE", f"listen {listens}"))
    client(alpha, "L", "listen _LOCAL.News", "listen A.News")
    local, plain = "_ZP.INFO.SYSTEM.LISTEN.START._LOCAL.News", "_ZP.INFO.SYSTEM.LISTEN.START.A.News"
    here.next(lambda sub, data: sub == local)
    here.next(lambda sub, data: sub == plain)
    seen = []
    there.next(lambda sub, data: seen.append(sub) or sub == plain, timeout=15)
    check(seen == [plain], f"the other host saw {seen}")


CASES = {f.__name__: f for f in (host_announced_again, local_listen_stays_local)}


if __name__ == "__main__":
    sys.exit(main(CASES))

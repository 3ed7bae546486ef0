"""Several hosts on one machine, for tests that need real networks.

A Bed is one test run's private set of Linux network namespaces:

  - one switch namespace holding a bridge per network;
  - one namespace per host, joined to each of its networks by a veth pair
    (eth0, eth1 ... in the host, in the order the networks were given);
  - network N has the addresses 198.18.N.0/24 (host k gets 198.18.N.k+1,
    broadcast 198.18.N.255): nothing outside 198.18.0.0/15 is ever used;
  - every host has its own host name (a UTS namespace per command, set
    before the command starts) and its own /etc/hosts (ip netns exec binds
    /etc/netns/<ns>/hosts over it), so the name resolves to the host's
    first address and the other hosts of the bed resolve by name too;
  - nftables rules inside a host: random loss on input, duplication on
    egress of an interface (this kernel has no netem);
  - programs run in a host, optionally under faketime with a speed factor.

Ownership and cleanup: the Bed owns every namespace, /etc/netns directory,
process and log file it makes. close() (or leaving the with block) removes
them all, also after a failed test. A reaper process, detached from the
test, removes the run's namespaces when the test process dies without
closing (killed by a timeout); sweep() removes leftovers of dead runs by
name prefix. Namespace names carry the owning process id, so parallel runs
never touch each other's namespaces.

Every wait is bounded: each call that runs or waits takes a timeout and
raises NetbedError when it passes.

Programs' output goes to log files in a temporary directory of the run;
Bed.dump_logs() prints their tails (the with block does so when the test
fails). NETBED_KEEP_LOGS=1 in the environment keeps the directory.

One thread: a Bed and its hosts are not safe for concurrent use.

Typical use:

    import netbed
    ok, why = netbed.available()
    if not ok: sys.exit(netbed.SKIP)
    with netbed.Bed() as bed:
        lan = bed.network("lan")
        a, b = bed.host("alpha", [lan]), bed.host("beta", [lan])
        b.loss(20, port=7600)
        rx = b.spawn(["my_receiver", "--port", "7600"], faketime=10)
        a.run(["my_sender", lan.broadcast], timeout=30)
        rx.wait(timeout=30)

Two networks joined by a router host:

        east, west = bed.network("east"), bed.network("west")
        r = bed.host("router", [east, west], forward=True)
        c = bed.host("gamma", [west])
        bed.route(c, r)          # only for IP routing between the networks
        r.addr(west)             # "198.18.1.1"
"""

import glob
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PREFIX = "zpnb"
SKIP = 77  # the exit status that CTest's SKIP_RETURN_CODE expects
NETNS_RUN = "/run/netns"
NETNS_ETC = "/etc/netns"
DUP_MARK = 0x4E42  # marks the copies a duplication rule made


class NetbedError(Exception):
    pass


def _run(argv, timeout=10, check=True, input=None):
    """Runs argv to completion within timeout seconds; text output."""
    try:
        done = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise NetbedError(f"timed out after {timeout} s: {shlex.join(argv)}") from e
    if check and done.returncode != 0:
        raise NetbedError(f"{shlex.join(argv)}: exit {done.returncode}: {done.stderr.strip()}")
    return done


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def _namespaces():
    try:
        return sorted(os.listdir(NETNS_RUN))
    except FileNotFoundError:
        return []


def _remove_namespace(ns):
    """Kills what still runs in namespace ns, deletes it and its /etc/netns
    directory. Failures are ignored: it may be gone already."""
    pids = _run(["ip", "netns", "pids", ns], check=False).stdout.split()
    _kill_pids(int(p) for p in pids if p.isdigit())
    _run(["ip", "netns", "delete", ns], check=False)
    etc = os.path.join(NETNS_ETC, ns)
    if os.path.isdir(etc):
        for name in os.listdir(etc):
            os.unlink(os.path.join(etc, name))
        os.rmdir(etc)


def _remove_logs(logdir):
    for name in os.listdir(logdir):
        os.unlink(os.path.join(logdir, name))
    os.rmdir(logdir)


def _owner_pid(ns, prefix):
    m = re.match(re.escape(prefix) + r"-(\d+)-", ns)
    return int(m.group(1)) if m else None


def sweep(prefix=PREFIX, everything=False, run_id=None):
    """Removes leftover namespaces (with their programs and /etc/netns
    directories) and log directories named by this module: those of run_id
    when given, else those whose owning process is gone (or all of them
    with everything=True; only for a machine where no bed is in use).
    Returns the names removed."""
    def doomed(name):
        if run_id is not None:
            return name.startswith(run_id + "-")
        owner = _owner_pid(name, prefix)
        return owner is not None and (everything or not _pid_alive(owner))

    names = set(_namespaces()) | set(os.listdir(NETNS_ETC) if os.path.isdir(NETNS_ETC) else [])
    removed = sorted(n for n in names if doomed(n))
    for ns in removed:
        _remove_namespace(ns)
    if not os.environ.get("NETBED_KEEP_LOGS"):
        for path in glob.glob(os.path.join(tempfile.gettempdir(), f"{prefix}-*")):
            if doomed(os.path.basename(path)) and os.path.isdir(path):
                _remove_logs(path)
                removed.append(path)
    return removed


def available():
    """(True, "") when this process can build a bed: root, iproute2 with
    namespaces, nft, unshare. Else (False, reason)."""
    if os.geteuid() != 0:
        return False, "needs root"
    for tool in ("ip", "nft", "unshare"):
        if not shutil.which(tool):
            return False, f"{tool} not found"
    probe = f"{PREFIX}-{os.getpid()}-probe{secrets.token_hex(2)}"
    try:
        _run(["ip", "netns", "add", probe])
    except NetbedError as e:
        return False, f"ip netns unavailable: {e}"
    _remove_namespace(probe)
    return True, ""


def _start_reaper(run_id):
    """Starts a process outside the test's process tree that waits until
    the test process is gone (its pipe reaches end of file) and then
    removes whatever the run left. Returns the pipe's write end, which the
    test keeps open for its whole life."""
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            os.close(w)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.closerange(3, r)
            os.closerange(r + 1, 4096)
            while os.read(r, 64):
                pass
            sweep(run_id=run_id)
        finally:
            os._exit(0)
    os.close(r)
    os.waitpid(child, 0)
    return w


def _faketime_prefix(spec):
    """The words that run a command under faketime spec. The library is
    preloaded by env, which execs, so that the command stays the process
    that signals reach and whose status is seen; the faketime command
    itself would stand between them."""
    libs = glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + glob.glob("/usr/lib/faketime/libfaketime.so.1")
    return ["env", f"LD_PRELOAD={libs[0]}", f"FAKETIME={spec}"] if libs else ["faketime", "-f", spec]


def _share(percent):
    """The nft expression that matches about percent % of packets."""
    percent = int(percent)
    if not 0 <= percent <= 100:
        raise NetbedError(f"share {percent} % is not between 0 and 100")
    return "" if percent == 100 else f"numgen random mod 100 < {percent}"


class Network:
    """One bridge in the switch namespace: 198.18.<index>.0/24."""

    def __init__(self, bed, name, index):
        self.bed, self.name, self.index = bed, name, index
        self.bridge = f"br{index}"
        self.prefix = f"198.18.{index}"
        self.broadcast = f"{self.prefix}.255"
        self.netmask = "255.255.255.0"
        self.members = 0  # hosts attached so far; the next gets .members+1


class Host:
    """One host: a namespace, its interfaces and addresses, its name."""

    def __init__(self, bed, name, ns, hostname):
        self.bed, self.name, self.ns, self.hostname = bed, name, ns, hostname
        self.ifaces = []  # (network, interface name, address)

    def _iface(self, net):
        for entry in self.ifaces:
            if net is None or entry[0] is net:
                return entry
        raise NetbedError(f"{self.name} is not on network {net.name}")

    def addr(self, net=None):
        """The host's address on net (default: its first network)."""
        return self._iface(net)[2]

    def iface(self, net=None):
        return self._iface(net)[1]

    def host_id(self, net=None):
        """The address as the system prints a host id: 198.18.0.1 is
        "C6120001"."""
        return "".join(f"{int(b):02X}" for b in self.addr(net).split("."))

    def broadcast(self, net=None):
        return self._iface(net)[0].broadcast

    def argv(self, cmd, faketime=None):
        """The command line that runs cmd in this host: its namespace, its
        host name, and under faketime when given (a speed factor such as
        10, or a full faketime specification such as "+0 x10")."""
        if faketime is not None:
            spec = f"+0 x{faketime}" if isinstance(faketime, (int, float)) else str(faketime)
            cmd = _faketime_prefix(spec) + list(cmd)
        return ["ip", "netns", "exec", self.ns, "unshare", "--uts", "--",
                "sh", "-c", 'hostname "$0" || exit 125; exec "$@"', self.hostname] + list(cmd)

    def run(self, cmd, timeout=10, check=True, faketime=None, input=None):
        """Runs cmd in the host to completion; CompletedProcess with text."""
        return _run(self.argv(cmd, faketime), timeout=timeout, check=check, input=input)

    def spawn(self, cmd, name=None, faketime=None, env=None):
        """Starts cmd in the host in the background; its standard output
        and error go to log files of the bed. The Bed kills it at close."""
        return self.bed._spawn(self, cmd, name or os.path.basename(cmd[0]), faketime, env)

    def nft(self, script, timeout=10):
        return _run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], timeout=timeout, input=script)

    def _set_table(self, table, hook, body):
        """Replaces nft table ("family name") by one filter chain on hook
        that runs body; atomic, and also when the table did not exist."""
        self.nft(f"table {table} {{}}\ndelete table {table}\n"
                 f"table {table} {{\n chain netbed {{\n"
                 f"  type filter hook {hook} priority 0; policy accept;\n  {body}\n }}\n}}\n")

    @staticmethod
    def _match(proto, port, src):
        parts = [f"meta l4proto {proto}"]
        if src:
            parts.append(f"ip saddr {src}")
        if port:
            parts.append(f"{proto} dport {int(port)}")
        return " ".join(parts)

    def loss(self, percent, port=None, proto="udp", src=None):
        """Drops about percent % of the proto datagrams this host receives
        (to port, from src when given). Replaces the host's loss rule; 0
        removes it. Broadcasts and datagrams to the host alike."""
        rule = self._match(proto, port, src)
        body = f"{rule} {_share(percent)} counter drop" if percent else ""
        self._set_table("inet netbed_loss", "input", body)

    def dup(self, percent, port=None, proto="udp", net=None):
        """Sends about percent % of the proto datagrams leaving the host's
        interface on net (to port when given) twice. Replaces the
        interface's duplication rule; 0 removes it."""
        dev = self.iface(net)
        table = f"netbed_dup_{dev}"
        # The copy passes this hook again: the mark keeps it from being
        # copied in turn (the mark is cleared when the packet leaves the
        # namespace).
        rule = f"meta mark != {DUP_MARK:#x} " + self._match(proto, port, None)
        body = (f'{rule} {_share(percent)} counter meta mark set {DUP_MARK:#x} dup to "{dev}"'
                if percent else "")
        self._set_table(f"netdev {table}", f'egress device "{dev}"', body)

    def rule_count(self, kind="loss", net=None):
        """Packets the loss rule dropped, or that the duplication rule of
        the interface on net duplicated, so far."""
        table = "inet netbed_loss" if kind == "loss" else f"netdev netbed_dup_{self.iface(net)}"
        out = _run(["ip", "netns", "exec", self.ns, "nft", "list", "table"] + table.split()).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else 0

    def clear_rules(self):
        self.loss(0)
        for net, _, _ in self.ifaces:
            self.dup(0, net=net)


class Proc:
    """A program started in a host; output in log files, bounded waits."""

    def __init__(self, host, name, popen, out_path, err_path):
        self.host, self.name, self.popen = host, name, popen
        self.out_path, self.err_path = out_path, err_path

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def lines(self):
        return self.output().splitlines()

    def wait_for(self, pattern, timeout=10):
        """Waits until a line of standard output matches pattern (a regular
        expression); returns the match. Raises when the program ends first
        or the time passes."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            for line in self.lines():
                m = regex.search(line)
                if m:
                    return m
            if self.popen.poll() is not None:
                raise NetbedError(f"{self.name} on {self.host.name} ended "
                                  f"(status {self.popen.returncode}) before printing /{pattern}/")
            if time.monotonic() > deadline:
                raise NetbedError(f"{self.name} on {self.host.name}: no /{pattern}/ within {timeout} s")
            time.sleep(0.02)

    def wait(self, timeout=10):
        """Waits for the program to end; its exit status."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise NetbedError(f"{self.name} on {self.host.name} still running after {timeout} s") from e

    def running(self):
        return self.popen.poll() is None

    def signal(self, sig):
        """Sends sig to the program (the process group it leads)."""
        if self.running():
            os.killpg(self.popen.pid, sig)

    def stop(self, timeout=5):
        """SIGTERM, then SIGKILL when it has not ended within timeout."""
        if not self.running():
            return self.popen.returncode
        self.signal(signal.SIGCONT)
        self.signal(signal.SIGTERM)
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            return self.popen.wait(timeout=timeout)


class Bed:
    """One test run's hosts and networks. Use as a context manager."""

    def __init__(self, prefix=PREFIX):
        sweep(prefix)  # leftovers of runs whose process is gone
        self.run_id = f"{prefix}-{os.getpid()}-{secrets.token_hex(3)}"
        self.networks, self.hosts, self.procs = [], [], []
        self.logdir = tempfile.mkdtemp(prefix=self.run_id + "-")
        self._reaper = _start_reaper(self.run_id)
        self.switch = self._make_namespace("0sw")  # host names start with a letter
        self._closed = False
        self._old_handlers = {s: signal.signal(s, self._on_signal) for s in (signal.SIGTERM, signal.SIGINT)}

    def _on_signal(self, signum, frame):
        self.close()
        sys.exit(128 + signum)

    def _make_namespace(self, suffix):
        ns = f"{self.run_id}-{suffix}"
        _run(["ip", "netns", "add", ns])
        self._in(ns, ["ip", "link", "set", "lo", "up"])
        # No IPv6: its neighbour discovery would only add stray traffic.
        self._in(ns, ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"], check=False)
        return ns

    @staticmethod
    def _in(ns, cmd, check=True):
        return _run(["ip", "netns", "exec", ns] + cmd, check=check)

    def network(self, name):
        """A new network (bridge) 198.18.<n>.0/24, n counting from 0."""
        index = len(self.networks)
        if index > 255:
            raise NetbedError("at most 256 networks")
        net = Network(self, name, index)
        _run(["ip", "-n", self.switch, "link", "add", net.bridge, "type", "bridge"])
        _run(["ip", "-n", self.switch, "link", "set", net.bridge, "up"])
        self.networks.append(net)
        return net

    def host(self, name, networks=None, hostname=None, forward=False):
        """A new host on the given networks (default: the first network,
        made when there is none). forward=True lets it route between its
        networks (a router host)."""
        if networks is None:
            networks = [self.networks[0] if self.networks else self.network("lan")]
        if not re.fullmatch(r"[a-z][a-z0-9-]{0,20}", name):
            raise NetbedError(f"bad host name {name!r}")
        host = Host(self, name, self._make_namespace(name), hostname or name)
        for i, net in enumerate(networks):
            net.members += 1
            if net.members > 254:
                raise NetbedError(f"network {net.name} is full")
            dev, peer = f"eth{i}", f"h{len(self.hosts)}n{net.index}"
            addr = f"{net.prefix}.{net.members}"
            _run(["ip", "-n", self.switch, "link", "add", peer, "type", "veth",
                  "peer", "name", dev, "netns", host.ns])
            _run(["ip", "-n", self.switch, "link", "set", peer, "master", net.bridge, "up"])
            _run(["ip", "-n", host.ns, "addr", "add", f"{addr}/24", "broadcast", net.broadcast, "dev", dev])
            _run(["ip", "-n", host.ns, "link", "set", dev, "up"])
            host.ifaces.append((net, dev, addr))
        if forward:
            self._in(host.ns, ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        self.hosts.append(host)
        self._write_hosts_files()
        return host

    def route(self, host, via):
        """Gives host a default route through router via (a host with
        forward=True sharing a network with it)."""
        for net, dev, _ in host.ifaces:
            for vnet, _, vaddr in via.ifaces:
                if vnet is net:
                    _run(["ip", "-n", host.ns, "route", "add", "default", "via", vaddr, "dev", dev])
                    return
        raise NetbedError(f"{host.name} and {via.name} share no network")

    def _write_hosts_files(self):
        # Every host knows every other by name; its own name comes first so
        # that it resolves to its own first address.
        for host in self.hosts:
            lines = ["127.0.0.1\tlocalhost", f"{host.addr()}\t{host.hostname}"]
            lines += [f"{o.addr()}\t{o.hostname}" for o in self.hosts if o is not host]
            etc = os.path.join(NETNS_ETC, host.ns)
            os.makedirs(etc, exist_ok=True)
            with open(os.path.join(etc, "hosts"), "w") as f:
                f.write("\n".join(lines) + "\n")

    def _spawn(self, host, cmd, name, faketime, env):
        base = os.path.join(self.logdir, f"{host.name}.{name}.{len(self.procs)}")
        with open(base + ".out", "w") as out, open(base + ".err", "w") as err:
            popen = subprocess.Popen(host.argv(cmd, faketime), stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=err, start_new_session=True,
                                     env=None if env is None else {**os.environ, **env})
        proc = Proc(host, name, popen, base + ".out", base + ".err")
        self.procs.append(proc)
        return proc

    def dump_logs(self, file=sys.stderr, tail=40):
        """Writes the last lines of every program's output and errors."""
        for p in self.procs:
            for path in (p.out_path, p.err_path):
                with open(path, errors="replace") as f:
                    text = f.read().splitlines()[-tail:]
                print(f"--- {os.path.basename(path)} (last {len(text)} lines)", file=file)
                print("\n".join(text), file=file)

    def close(self):
        """Ends every program and removes every namespace and file of the
        run. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        for p in self.procs:
            if p.running():
                p.signal(signal.SIGKILL)
        for p in self.procs:
            try:
                p.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        sweep(run_id=self.run_id)  # namespaces, /etc/netns, logs
        if os.environ.get("NETBED_KEEP_LOGS"):
            print(f"netbed: logs kept in {self.logdir}", file=sys.stderr)
        os.close(self._reaper)
        for s, h in self._old_handlers.items():
            signal.signal(s, h)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            self.dump_logs()
        self.close()
        return False


if __name__ == "__main__":
    # python3 netbed.py sweep [--all]: remove leftovers of dead runs (--all:
    # of every run, for a machine where no bed is in use).
    if len(sys.argv) >= 2 and sys.argv[1] == "sweep":
        for ns in sweep(everything="--all" in sys.argv[2:]):
            print("removed", ns)
    else:
        print(__doc__)
        sys.exit(2)


def run_tests(case, argv):
    """Runs a unittest TestCase class whose tests share one Bed (set as
    case.bed before they start), dumps the logs when one fails, and exits:
    0, 1, or SKIP when the machine has no namespaces for it. argv: the
    program name and the unittest arguments."""
    import unittest
    ok, why = available()
    if not ok:
        print(f"skipped: {why}")
        sys.exit(SKIP)
    with Bed() as bed:
        case.bed = bed
        result = unittest.main(argv=argv, verbosity=2, exit=False).result
        if not result.wasSuccessful():
            bed.dump_logs()
    sys.exit(0 if result.wasSuccessful() else 1)


def run_case(cases, name, failures=(AssertionError,)):
    """Runs cases[name] (a function that makes its own Bed) and exits: 0
    when it passes, 1 when it raises one of failures or NetbedError, SKIP
    when the machine has no namespaces for it."""
    ok, why = available()
    if not ok:
        print(f"skipped: {why}")
        sys.exit(SKIP)
    try:
        cases[name]()
    except (NetbedError,) + tuple(failures) as e:
        print(f"{name}: FAILED: {e}")
        sys.exit(1)
    print(f"{name}: passed")
    sys.exit(0)

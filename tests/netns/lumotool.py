"""Driving lumo_udp_tool in the hosts of a netbed.Bed: starting it,
releasing a broadcast sender once its receivers have joined, and reading
its output lines back (see the opening comment of lumo_udp_tool.cc).
Shared by tests/netns/test_lumo.py and bench/lumo_netns_bench.
"""

import signal

# The sizes lumo_udp_tool gives message n when no --size is given.
MIXED = [8, 100, 1432, 1433, 500, 2864, 2865, 60, 5000, 1000, 20000, 3000]


def mixed_size(n):
    return 100000 if n % 500 == 499 else MIXED[n % len(MIXED)]


def message(n, length):
    """The bytes of message n of that length."""
    head = n.to_bytes(4, "big") + length.to_bytes(4, "big")
    return head + bytes((n * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(8, length))


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def start(tool, host, role, port, *args, faketime=None, limit=90):
    """Starts the tool in host on the host's first network; returns the
    netbed.Proc once the tool is ready. It ends by itself after limit s."""
    cmd = [tool, "--addr", host.addr(), "--bcast", host.broadcast(), "--port", str(port),
           "--max-time", str(limit)] + list(args)
    proc = host.spawn(cmd, name=role, faketime=faketime)
    proc.wait_for(r"^ready ")
    return proc


def release(sender, receivers, timeout=20):
    """Lets a sender started with --warmup send its numbered messages once
    every receiver has heard it."""
    for rx in receivers:
        rx.wait_for(rf"^joined src={sender.host.addr()}$", timeout=timeout)
    sender.signal(signal.SIGUSR1)


def parse(proc):
    """(deliveries, events, stats) from the tool's output so far: lists of
    field dictionaries and the last counters as integers."""
    deliveries, events, stats = [], [], {}
    for line in proc.lines():
        word, _, rest = line.partition(" ")
        fields = dict(f.split("=", 1) for f in rest.split() if "=" in f)
        if word == "deliver":
            deliveries.append(fields)
        elif word == "event":
            events.append(fields)
        elif word == "stats":
            stats = {k: int(v) for k, v in fields.items()}
    return deliveries, events, stats

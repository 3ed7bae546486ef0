"""Queries to a daemon's inbox and the reading of its answers, byte by byte
(doc/format/query.md, doc/format/message.md), for the tests that drive a
daemon with the raw link-protocol client.

  env = query_envelope(inbox, reply, ("op", "get"), ("what", "stats"))
  client.send("raw " + env.hex())
  fields = readable(data)                  # [(name, value), ...]
  reader = Reader(raw_proc)                # envelopes a zplinkraw --hex printed
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zpd_harness import (INT, IPDATA, MSG, STRING, SUBJECT, field, message,  # noqa: E402
                         string, subj)


def query(*items):
    """A query message: (name, value) pairs; a str value is a string field,
    an int a 4-byte integer, ("ip", "a.b.c.d") an address, (type, bytes) a
    field of that type as given."""
    fields = []
    for name, value in items:
        if isinstance(value, str):
            fields.append(field(name, STRING, string(value)))
        elif isinstance(value, int):
            fields.append(field(name, INT, struct.pack("!i", value)))
        elif value[0] == "ip":
            fields.append(field(name, IPDATA, socket.inet_aton(value[1])))
        else:
            fields.append(field(name, value[0], value[1]))
    return message(*fields)


def envelope(mtype, subject, data, reply=None, data_type=MSG):
    """An envelope as a client sends it: "mtype", "sub", "return", "data"."""
    fields = [field("mtype", STRING, string(mtype)), field("sub", SUBJECT, subj(subject))]
    if reply is not None:
        fields.append(field("return", STRING, string(reply)))
    fields.append(field("data", data_type, data))
    return message(*fields)


def query_envelope(inbox, reply, *items, mtype="A"):
    return envelope(mtype, inbox, query(*items), reply)


def fields(msg):
    """The fields of a message: (name or None, type, value bytes). Whole
    values (messages, subjects) come with their own length words."""
    total = struct.unpack("!I", msg[:4])[0]
    pos, out = 8, []
    while pos < total:
        n = msg[pos]
        pos += 1
        name = msg[pos:pos + n - 1].decode() if n else None
        pos += n
        kind, code = msg[pos], msg[pos + 1]
        pos += 2
        whole = kind in (MSG, SUBJECT, 32)
        if code in (121, 122):
            width = 2 if code == 121 else 4
            length = int.from_bytes(msg[pos:pos + width], "big")
            value = msg[pos:pos + length] if whole else msg[pos + width:pos + length]
            pos += length
        else:
            value = msg[pos:pos + code]
            pos += code
        out.append((name, kind, value))
    return out


def subject_text(value):
    count, pos, tokens = value[2], 3, []
    for _ in range(count):
        n = value[pos] - 2
        tokens.append(value[pos + 1:pos + 1 + n].decode())
        pos += n + 2
    return ".".join(tokens)


def value_of(kind, value):
    """A field's value in Python form: text, number, dotted address, subject
    text, or the bytes."""
    if kind == STRING:
        return value.split(b"\0")[0].decode()
    if kind == INT:
        return int.from_bytes(value, "big", signed=True)
    if kind == IPDATA and len(value) == 4:
        return socket.inet_ntoa(value)
    if kind == SUBJECT:
        return subject_text(value)
    return value


def readable(msg):
    """[(name, value)] of a message."""
    return [(name, value_of(kind, value)) for name, kind, value in fields(msg)]


def envelope_parts(env):
    """(subject text, "data" message bytes or None) of a received envelope."""
    sub, data = None, None
    for name, kind, value in fields(env):
        if name == "sub" and kind == SUBJECT:
            sub = subject_text(value)
        elif name == "data" and kind == MSG:
            data = value
    return sub, data


class Reader:
    """Reads, in order, the envelopes that a zplinkraw started with --hex
    (a zpd_harness.RawProc) prints, from the moment it is made."""

    def __init__(self, proc):
        self.proc = proc
        self.seen = len(proc.lines)

    def next(self, match=lambda sub, data: True, timeout=10):
        """(subject, [(name, value)] of the "data" message) of the next
        envelope for which match(subject, data fields) holds; the envelopes
        before it are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            self.proc._pump()  # what the client printed so far, into proc.lines
            lines = self.proc.lines
            while self.seen < len(lines):
                line = lines[self.seen]
                self.seen += 1
                if not line.startswith("hex "):
                    continue
                sub, data = envelope_parts(bytes.fromhex(line[4:]))
                got = readable(data) if data is not None else None
                if got is not None and match(sub, got):
                    return sub, got
            if time.monotonic() > deadline:
                raise AssertionError(f"no matching envelope within {timeout} s: {lines[-5:]}")
            if self.proc.proc.poll() is not None:
                raise AssertionError(f"client ended: {lines[-5:]}")
            time.sleep(0.01)


class Querier(Reader):
    """Sends queries through a raw client to a daemon inbox and reads the
    answers that arrive on its reply inbox (which the client listens to)."""

    def __init__(self, proc, reply):
        super().__init__(proc)
        self.reply = reply

    def send(self, env):
        self.proc.send("raw " + env.hex())

    def ask(self, inbox, *items):
        self.send(query_envelope(inbox, self.reply, *items))

    def answer(self, timeout=10):
        """[(name, value)] of the next answer."""
        return self.next(lambda sub, data: sub == self.reply, timeout)[1]

    def answer_parts(self, most):
        """The parts of an answer sent in several, up to the one that ends
        with ("end", 1); at most `most` of them."""
        parts = [self.answer()]
        while parts[-1][-1] != ("end", 1) and len(parts) < most:
            parts.append(self.answer())
        return parts

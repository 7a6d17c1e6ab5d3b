#!/usr/bin/env python3
"""A "publickey" subsystem server (RFC 4819) over an authorized_keys file,
for sshd's Subsystem line in the tests. It speaks on standard input and
output; options bend it for the error cases:

  --keys FILE      the authorized_keys file it manages (required)
  --version N      the version it announces (default 2)
  --banner TEXT    text written before the version packet
  --text-only N    writes N bytes of text and nothing else, then waits
  --exit           ends at once without a word
  --status-for K:N answers the K-th request with status N
  --publickey-for-add  answers add with a publickey packet
  --unasked        sends a second status after the first answer (on the
                   first start only: needs --log)
  --exit-after N   ends after answering N requests (on the first start
                   only: needs --log)
  --log FILE       appends one line per start
"""
import argparse
import base64
import struct
import sys

SUCCESS, KEY_NOT_FOUND, KEY_ALREADY_PRESENT, REQUEST_NOT_SUPPORTED = 0, 4, 6, 8


class Reader:
    def __init__(self, data):
        self.d, self.p = data, 0

    def u32(self):
        v = struct.unpack(">I", self.d[self.p:self.p + 4])[0]
        self.p += 4
        return v

    def string(self):
        n = self.u32()
        v = self.d[self.p:self.p + n]
        self.p += n
        return v

    def boolean(self):
        v = self.d[self.p] != 0
        self.p += 1
        return v


def s(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def send(out, name, body=b""):
    payload = s(name) + body
    out.write(struct.pack(">I", len(payload)) + payload)
    out.flush()


def status(out, code, text):
    send(out, "status", struct.pack(">I", code) + s(text) + s("en"))


def read_packet(inp):
    head = inp.read(4)
    if len(head) < 4:
        return None
    n = struct.unpack(">I", head)[0]
    body = inp.read(n)
    if len(body) < n:
        return None
    return Reader(body)


def load(path):
    keys = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split(None, 2)
                if len(parts) >= 2:
                    keys.append((parts[0], base64.b64decode(parts[1]), parts[2].strip() if len(parts) > 2 else ""))
    except FileNotFoundError:
        pass
    return keys


def save(path, keys):
    with open(path, "w") as f:
        for alg, blob, comment in keys:
            f.write("%s %s%s\n" % (alg, base64.b64encode(blob).decode(), " " + comment if comment else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", required=True)
    ap.add_argument("--version", type=int, default=2)
    ap.add_argument("--banner", default="")
    ap.add_argument("--text-only", type=int, default=0)
    ap.add_argument("--exit", action="store_true")
    ap.add_argument("--log", default="")
    ap.add_argument("--status-for", default="0:0")
    ap.add_argument("--publickey-for-add", action="store_true")
    ap.add_argument("--unasked", action="store_true")
    ap.add_argument("--exit-after", type=int, default=0)
    a = ap.parse_args()
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    first_start = True
    if a.log:
        try:
            with open(a.log) as f:
                first_start = f.read() == ""
        except FileNotFoundError:
            pass
        with open(a.log, "a") as f:
            f.write("start\n")
    if a.exit:
        return
    if a.text_only:
        line = b"this server only talks\n"
        left = a.text_only
        while left > 0:
            chunk = (line * 1024)[:left]
            out.write(chunk)
            left -= len(chunk)
        out.flush()
        while inp.read(4096):
            pass
        return
    if a.banner:
        out.write(a.banner.encode() + b"\r\n")
        out.flush()
    first = read_packet(inp)
    if first is None or first.string() != b"version":
        return
    send(out, "version", struct.pack(">I", a.version))
    answered = 0
    while True:
        if a.exit_after and first_start and answered == a.exit_after:
            return
        if a.unasked and first_start and answered == 1:
            status(out, SUCCESS, "nobody asked")
        r = read_packet(inp)
        if r is None:
            return
        answered += 1
        name = r.string()
        keys = load(a.keys)
        if answered == int(a.status_for.split(":")[0]):
            status(out, int(a.status_for.split(":")[1]), "as the test asked")
        elif name == b"add" and a.publickey_for_add:
            send(out, "publickey", s("ssh-ed25519") + s(b"blob") + struct.pack(">I", 0))
        elif name == b"add":
            alg, blob, overwrite = r.string().decode(), r.string(), r.boolean()
            comment = ""
            for _ in range(r.u32()):
                an, av, _crit = r.string(), r.string(), r.boolean()
                if an == b"comment":
                    comment = av.decode()
            present = [k for k in keys if k[0] == alg and k[1] == blob]
            if present and not overwrite:
                status(out, KEY_ALREADY_PRESENT, "key already present")
                continue
            keys = [k for k in keys if not (k[0] == alg and k[1] == blob)] + [(alg, blob, comment)]
            save(a.keys, keys)
            status(out, SUCCESS, "added")
        elif name == b"remove":
            alg, blob = r.string().decode(), r.string()
            left = [k for k in keys if not (k[0] == alg and k[1] == blob)]
            if len(left) == len(keys):
                status(out, KEY_NOT_FOUND, "no such key")
                continue
            save(a.keys, left)
            status(out, SUCCESS, "removed")
        elif name == b"list":
            for alg, blob, comment in keys:
                attrs = [("comment", comment)] if comment else []
                body = s(alg) + s(blob) + struct.pack(">I", len(attrs))
                for an, av in attrs:
                    body += s(an) + s(av)
                send(out, "publickey", body)
            status(out, SUCCESS, "listed")
        else:
            status(out, REQUEST_NOT_SUPPORTED, "request not supported")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A scripted SFTP server on standard input and output for the SFTP client
tests: each case writes what a real server might (text before the VERSION,
standard-error text, replies out of order or of the wrong kind, a
"supported2" maximum read size) and otherwise answers every request with
status OK. Usage: scripted_sftp_server.py CASE [ARG]."""
import os
import struct
import sys
import time

out = sys.stdout.buffer
err = sys.stderr.buffer


def readn(n):
    data = b""
    while len(data) < n:
        chunk = os.read(0, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_packet():
    head = readn(4)
    if head is None:
        return None
    (n,) = struct.unpack(">I", head)
    body = readn(n)
    if body is None:
        return None
    return body[0], (struct.unpack(">I", body[1:5])[0] if len(body) >= 5 else 0), body


def send(data):
    out.write(data)
    out.flush()


def sstr(b):
    return struct.pack(">I", len(b)) + b


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def version(v, ext=()):
    return packet(2, struct.pack(">I", v) + b"".join(sstr(n) + sstr(d) for n, d in ext))


def status(rid, code, msg=b""):
    return packet(101, struct.pack(">II", rid, code) + sstr(msg) + sstr(b"en"))


def serve(answer=lambda kind, rid, body: status(rid, 0)):
    while True:
        p = read_packet()
        if p is None:
            return
        send(answer(*p))


def main():
    case = sys.argv[1]
    arg = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    init = read_packet()
    if init is None or init[0] != 1:
        sys.exit(2)
    if case == "banner-split":
        send(b"Welcome to the test host\r\n")
        time.sleep(0.2)
        v = version(3)
        send(v[:3])
        time.sleep(0.2)
        send(v[3:])
        serve()
    elif case == "banner":
        send(b"A" * arg)
        time.sleep(0.3)
        send(version(3))
        serve()
    elif case == "stderr":
        send(version(3))
        err.write(b"E" * 5000)
        err.flush()
        time.sleep(0.3)
        err.write(b"F" * 100)
        err.flush()
        time.sleep(0.3)
    elif case == "reverse":
        send(version(3))
        held = []
        while len(held) < arg:
            p = read_packet()
            if p is None:
                return
            held.append(p[1])
        for rid in reversed(held):
            send(status(rid, 0, b"answer %d" % rid))
        serve()
    elif case == "unknown-id":
        send(version(3))
        p = read_packet()
        send(status(p[1] + 1000, 0))
        serve()
    elif case == "wrong-type":
        send(version(3))
        p = read_packet()
        send(packet(105, struct.pack(">II", p[1], 0)))
        serve()
    elif case == "silent":
        send(version(3))
        while read_packet() is not None:
            pass
    elif case == "supported2":
        s2 = struct.pack(">IIIII", 0, 0, 0, 0, arg) + struct.pack(">HH", 0, 0) + struct.pack(">II", 0, 0)
        send(version(6, [(b"supported2", s2)]))
        # A READ gets a DATA reply of the length it asked for.
        serve(lambda kind, rid, body: packet(103, struct.pack(">I", rid) + sstr(b"d" * struct.unpack(">I", body[-4:])[0]))
              if kind == 5 else status(rid, 0))
    elif case == "bad-names":
        # A listing of names of which two are no UTF-8, one is U+FFFD
        # itself and one is plain.
        names = [b"m\xff", b"m\xfe", b"m\xef\xbf\xbd", b"plain"]
        attrs = struct.pack(">I", 0)
        send(version(3))
        serve(lambda kind, rid, body: packet(104, struct.pack(">II", rid, len(names)) +
                                             b"".join(sstr(n) + sstr(n) + attrs for n in names)))
    elif case == "trickle-data":
        # A READ gets a DATA reply of 64 KiB sent in 16 pieces over about
        # 1.6 s.
        send(version(3))
        p = read_packet()
        reply = packet(103, struct.pack(">I", p[1]) + sstr(b"t" * 65536))
        step = len(reply) // 16 + 1
        for i in range(0, len(reply), step):
            send(reply[i:i + step])
            time.sleep(0.1)
        serve()
    elif case == "slow-read":
        # A file of 64 KiB whose first READ is answered in 16 pieces over
        # about 1.6 s (arg 0), never (arg 1), or in pieces of 256 bytes ten
        # times a second (arg 2); everything else at once.
        send(version(3))
        reads = 0
        while True:
            p = read_packet()
            if p is None:
                return
            kind, rid = p[0], p[1]
            if kind == 3:
                send(packet(102, struct.pack(">I", rid) + sstr(b"h")))
            elif kind in (7, 8, 17):
                send(packet(105, struct.pack(">IIQI", rid, 5, 65536, 0o100644)))
            elif kind == 16:
                # Every path resolves to the top: nothing lies outside a root.
                send(packet(104, struct.pack(">II", rid, 1) + sstr(b"/") + sstr(b"/") + struct.pack(">I", 0)))
            elif kind == 5:
                reads += 1
                if reads > 1:
                    send(status(rid, 1))
                elif arg in (0, 2):
                    reply = packet(103, struct.pack(">I", rid) + sstr(b"s" * 65536))
                    step = len(reply) // 16 + 1 if arg == 0 else 256
                    for i in range(0, len(reply), step):
                        send(reply[i:i + step])
                        time.sleep(0.1)
            else:
                send(status(rid, 0))
    else:
        sys.exit(3)


main()

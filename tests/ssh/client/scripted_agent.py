#!/usr/bin/env python3
"""A scripted SSH agent for the agent client's tests.

    scripted_agent.py unix SOCKET MODE       an agent on a Unix socket
    scripted_agent.py cygwin FILE MODE       a Cygwin-style agent: a TCP
                                             listener on 127.0.0.1 and its
                                             socket file
    scripted_agent.py unix SOCKET relay UPSTREAM DELAY LOG [HELD]
                                             an agent that waits for its
                                             user to confirm

It prints "ready" once it listens and serves connections until killed.

Agent modes (answers to any request):
    len0      a reply whose length word is 0
    big       a reply whose length word is 0x100001
    max       a failure reply padded to exactly 0x100000 bytes
    keys101   an identities answer announcing 101 keys
    keys100   an identities answer with 100 keys
    type6     a Success message
    onebyte   an identities answer with one key, written one byte at a time
    silent    reads the request and never answers
    failure   a Failure message
    relay     passes every request to the agent on the Unix socket
              UPSTREAM and its answer back; a request of a message number
              in HELD (comma-separated; 13, sign requests, by default) is
              first written to LOG as "held N" and answered only DELAY
              seconds later; a DELAY of the form N:TEXT:FILE holds it
              instead until FILE holds N more lines with TEXT than when
              it was held (a minute at most)
Cygwin handshake modes (then answered like keys100 with one key):
    echo      echoes the secret, exchanges the process information and
              sends the start of the reply together with it
    mismatch  answers the secret with other bytes
    end       closes the connection after reading the secret
"""
import os
import socket
import struct
import sys
import threading
import time

KEY = bytes.fromhex(
    "0000000b7373682d6564323535313900000020"
    "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29")


def string(b):
    return struct.pack(">I", len(b)) + b


def packet(body):
    return struct.pack(">I", len(body)) + body


def identities(n, comment=b"scripted key"):
    body = bytes([12]) + struct.pack(">I", n)
    for i in range(n):
        body += string(KEY) + string(comment + b" %d" % i)
    return body


def read_exact(c, n):
    data = b""
    while len(data) < n:
        part = c.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_request(c):
    n = struct.unpack(">I", read_exact(c, 4))[0]
    return read_exact(c, n)


def answer(c, mode):
    while True:
        read_request(c)
        if mode == "len0":
            c.sendall(struct.pack(">I", 0))
        elif mode == "big":
            c.sendall(struct.pack(">I", 0x100001) + b"\x05")
        elif mode == "max":
            c.sendall(packet(bytes([5]) + bytes(0x100000 - 1)))
        elif mode == "keys101":
            c.sendall(packet(bytes([12]) + struct.pack(">I", 101)))
        elif mode == "keys100":
            c.sendall(packet(identities(100)))
        elif mode == "type6":
            c.sendall(packet(bytes([6])))
        elif mode == "failure":
            c.sendall(packet(bytes([5])))
        elif mode == "onebyte":
            for b in packet(identities(1)):
                c.sendall(bytes([b]))
                time.sleep(0.001)
        elif mode == "silent":
            time.sleep(3600)
        else:
            c.sendall(packet(identities(1)))


def lines_with(text, path):
    try:
        with open(path, "rb") as f:
            return sum(1 for line in f if text in line)
    except OSError:
        return 0


def hold(delay):
    """Waits DELAY seconds, or until the file named in an N:TEXT:FILE
    delay holds N more lines with TEXT (a minute at most)."""
    parts = delay.split(":", 2)
    if len(parts) < 3:
        time.sleep(float(delay))
        return
    more, text, path = int(parts[0]), parts[1].encode(), parts[2]
    until = lines_with(text, path) + more
    deadline = time.monotonic() + 60
    while lines_with(text, path) < until and time.monotonic() < deadline:
        time.sleep(0.02)


def relay(c, upstream, delay, log, held):
    u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    u.connect(upstream)
    try:
        while True:
            request = read_request(c)
            u.sendall(packet(request))
            reply = read_request(u)
            if request[:1] and request[0] in held:
                with open(log, "a") as f:
                    f.write("held %d\n" % request[0])
                hold(delay)
            c.sendall(packet(reply))
    finally:
        u.close()


def serve_unix(path, mode, extra):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(8)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        if mode == "relay":
            held = [int(n) for n in (extra[3] if len(extra) > 3 else "13").split(",")]
            args = (relay, c, extra[0], extra[1], extra[2], held)
        else:
            args = (answer, c, mode)
        threading.Thread(target=guarded, args=args, daemon=True).start()


def guarded(fn, c, *args):
    try:
        fn(c, *args)
    except (EOFError, OSError):
        pass
    finally:
        c.close()


def cygwin_session(c, secret, mode):
    got = read_exact(c, 16)
    if mode == "end":
        return
    if mode == "mismatch":
        c.sendall(bytes(16))
        time.sleep(1)
        return
    if got != secret:
        return
    c.sendall(got)
    read_exact(c, 12)
    # Our process information together with the start of the first reply,
    # which the client must deliver before anything that follows.
    reply = packet(identities(1))
    read_request_later = reply[:3]
    c.sendall(struct.pack("<III", os.getpid(), 0, 0) + read_request_later)
    read_request(c)
    c.sendall(reply[3:])
    answer(c, "keys100")


def serve_cygwin(path, mode):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    port = s.getsockname()[1]
    words = [0x1a2b3c4d, 0x0badf00d, 0xdeadbeef, 0x01234567]
    secret = b"".join(struct.pack("<I", w) for w in words)
    with open(path, "w") as f:
        f.write("!<socket >%d s %08x-%08x-%08X-%08x" % (port, *words))
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=guarded, args=(cygwin_session, c, secret, mode), daemon=True).start()


if __name__ == "__main__":
    kind, path, mode = sys.argv[1:4]
    if kind == "unix":
        serve_unix(path, mode, sys.argv[4:])
    else:
        serve_cygwin(path, mode)

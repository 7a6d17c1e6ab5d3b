#!/usr/bin/env python3
"""A client of raw SFTP version 3 frames that sends COUNT OPENs of a
missing 8000-byte path, all at once, over the standard streams of the
server command, and checks that each one is refused.

Usage: refused_opens.py COUNT SERVER-COMMAND...
"""
import struct
import subprocess
import sys
import threading

count, cmd = int(sys.argv[1]), sys.argv[2:]
server = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def reply():
    head = server.stdout.read(4)
    if len(head) < 4:
        sys.exit("the session ended early")
    return server.stdout.read(struct.unpack(">I", head)[0])


server.stdin.write(packet(1, struct.pack(">I", 3)))  # INIT
server.stdin.flush()
reply()
path = ("/" + "p" * 8000).encode()


def send():
    for i in range(count):
        # OPEN: id, path, READ, no attributes.
        server.stdin.write(packet(3, struct.pack(">II", i, len(path)) + path + struct.pack(">II", 1, 0)))
    server.stdin.close()


writer = threading.Thread(target=send)
writer.start()
for _ in range(count):
    r = reply()
    if r[0] != 101 or struct.unpack(">I", r[5:9])[0] == 0:  # STATUS, not OK
        sys.exit("an OPEN of a missing file was not refused")
writer.join()
server.stdout.close()
sys.exit(server.wait())

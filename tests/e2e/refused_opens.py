#!/usr/bin/env python3
"""A client of raw SFTP version 3 frames that sends COUNT OPENs of a
missing 8000-byte path, all at once, over the standard streams of the
server command, and checks that each one is refused.

Usage: refused_opens.py COUNT SERVER-COMMAND...
"""
import os
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sftp_frames import INIT, OK, OPEN, RD, STATUS, frame, s, u32  # noqa: E402


def main():
    count, cmd = int(sys.argv[1]), sys.argv[2:]
    server = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def reply():
        head = server.stdout.read(4)
        if len(head) < 4:
            sys.exit("the session ended early")
        return server.stdout.read(struct.unpack(">I", head)[0])

    server.stdin.write(frame(bytes([INIT]) + u32(3)))
    server.stdin.flush()
    reply()
    path = ("/" + "p" * 8000).encode()

    def send():
        for i in range(count):
            # OPEN: id, path, READ, no attributes.
            server.stdin.write(frame(bytes([OPEN]) + u32(i) + s(path) + u32(RD) + u32(0)))
        server.stdin.close()

    writer = threading.Thread(target=send)
    writer.start()
    for _ in range(count):
        r = reply()
        if r[0] != STATUS or struct.unpack(">I", r[5:9])[0] == OK:
            sys.exit("an OPEN of a missing file was not refused")
    writer.join()
    server.stdout.close()
    return server.wait()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A relay in front of an SFTP server program, for the tests: it passes
every request on and every reply back, and gives the server other ways
with LSTAT, as some servers have.

  sftp_ways_relay.py [--lstat-refused PATH]... [--note FILE] [--lstat-follows] -- SERVER [ARGS]

--lstat-refused PATH: an LSTAT of PATH is answered here with "permission
denied" (as a server answers for a name its account may not look at),
and not passed on; --note FILE: each path so refused is written to FILE,
one a line, as it is refused (a test reads there that it was asked).
--lstat-follows: every other LSTAT goes to the server as a STAT (a server
whose LSTAT follows links, and answers with what lies at a link's end)."""
import os
import struct
import subprocess
import sys
import threading

from sftp_version_relay import packet, read_packet, sftp_pack, sftp_string, write_all

LSTAT, STAT, STATUS = 7, 17, 101
PERMISSION_DENIED = 3


def main():
    args = sys.argv[1:]
    refused, note, follows = set(), None, False
    while args and args[0] != "--":
        if args[0] == "--lstat-follows":
            follows = True
            args = args[1:]
            continue
        if args[0] == "--lstat-refused":
            refused.add(args[1].encode())
        elif args[0] == "--note":
            note = args[1]
        else:
            sys.exit("unknown option " + args[0])
        args = args[2:]
    server = subprocess.Popen(args[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    to_server, from_server = server.stdin.fileno(), server.stdout.fileno()
    # Replies reach the client from both threads, each packet whole.
    lock = threading.Lock()

    def down():
        while True:
            reply = read_packet(from_server)
            if reply is None:
                os._exit(0)
            with lock:
                write_all(1, packet(reply))

    threading.Thread(target=down, daemon=True).start()
    while True:
        body = read_packet(0)
        if body is None:
            break
        if body[:1] == bytes([LSTAT]):
            path = sftp_string(body, 5)[0]
            if path in refused:
                if note:
                    with open(note, "ab") as f:
                        f.write(path + b"\n")
                status = (bytes([STATUS]) + body[1:5] + struct.pack(">I", PERMISSION_DENIED) +
                          sftp_pack(b"Permission denied") + sftp_pack(b""))
                with lock:
                    write_all(1, packet(status))
                continue
            if follows:
                body = bytes([STAT]) + body[1:]
        write_all(to_server, packet(body))
    server.stdin.close()
    return server.wait()


if __name__ == "__main__":
    sys.exit(main())

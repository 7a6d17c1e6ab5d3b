#!/usr/bin/env python3
"""A relay in front of an SFTP server program, for the tests: it passes
every request on and every reply back, but answers an LSTAT of the paths
named itself with "permission denied" (as a server answers for a name its
account may not look at), without passing it on.

  sftp_refusing_relay.py [--lstat-refused PATH]... [--note FILE] -- SERVER [ARGS]

--note FILE: each path refused is written to FILE, one a line, as it is
refused (a test reads there that the refusal was asked for)."""
import os
import struct
import subprocess
import sys
import threading

from sftp_version_relay import packet, read_packet, sftp_pack, sftp_string, write_all

LSTAT, STATUS = 7, 101
PERMISSION_DENIED = 3


def main():
    args = sys.argv[1:]
    refused, note = set(), None
    while args and args[0] != "--":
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
        if body[:1] == bytes([LSTAT]) and sftp_string(body, 5)[0] in refused:
            path = sftp_string(body, 5)[0]
            if note:
                with open(note, "ab") as f:
                    f.write(path + b"\n")
            status = (bytes([STATUS]) + body[1:5] + struct.pack(">I", PERMISSION_DENIED) +
                      sftp_pack(b"Permission denied") + sftp_pack(b""))
            with lock:
                write_all(1, packet(status))
            continue
        write_all(to_server, packet(body))
    server.stdin.close()
    return server.wait()


if __name__ == "__main__":
    sys.exit(main())

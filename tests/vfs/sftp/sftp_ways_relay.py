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
import struct
import sys

from sftp_version_relay import relay_packets, sftp_pack, sftp_string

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

    def up(body, answer):
        if body[:1] == bytes([LSTAT]):
            path = sftp_string(body, 5)[0]
            if path in refused:
                if note:
                    with open(note, "ab") as f:
                        f.write(path + b"\n")
                answer(bytes([STATUS]) + body[1:5] + struct.pack(">I", PERMISSION_DENIED) +
                       sftp_pack(b"Permission denied") + sftp_pack(b""))
                return None
            if follows:
                body = bytes([STAT]) + body[1:]
        return body

    return relay_packets(args[1:], up)


if __name__ == "__main__":
    sys.exit(main())

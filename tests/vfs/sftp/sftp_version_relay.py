#!/usr/bin/env python3
"""A relay in front of an SFTP server program, for the tests: it passes
every byte both ways and changes only the start of the session.

  sftp_version_relay.py [--version N] [--set NAME=VALUE]... -- SERVER [ARGS]

--version N asks the server for version N in place of the client's INIT
(a server that speaks several versions then speaks N); --set gives the
VERSION extension NAME the value VALUE where the server sends it (a server
that states something else than it does)."""
import os
import struct
import subprocess
import sys
import threading


def read_exact(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_packet(fd):
    head = read_exact(fd, 4)
    if head is None:
        return None
    body = read_exact(fd, struct.unpack(">I", head)[0])
    return body


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def packet(body):
    return struct.pack(">I", len(body)) + body


def rewrite_version(body, values):
    """The VERSION's extensions with the values named replaced."""
    out = body[:5]
    at = 5
    while at < len(body):
        n = struct.unpack(">I", body[at:at + 4])[0]
        name = body[at + 4:at + 4 + n]
        at += 4 + n
        m = struct.unpack(">I", body[at:at + 4])[0]
        value = body[at + 4:at + 4 + m]
        at += 4 + m
        value = values.get(name, value)
        out += struct.pack(">I", len(name)) + name + struct.pack(">I", len(value)) + value
    return out


def main():
    args = sys.argv[1:]
    version = None
    values = {}
    while args and args[0] != "--":
        if args[0] == "--version":
            version = int(args[1])
        elif args[0] == "--set":
            name, value = args[1].split("=", 1)
            values[name.encode()] = value.encode()
        else:
            sys.exit("unknown option " + args[0])
        args = args[2:]
    server = subprocess.Popen(args[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    to_server, from_server = server.stdin.fileno(), server.stdout.fileno()

    def down():
        reply = read_packet(from_server)
        if reply is None:
            os._exit(0)
        if reply[:1] == b"\x02" and values:
            reply = rewrite_version(reply, values)
        write_all(1, packet(reply))
        while True:
            data = os.read(from_server, 65536)
            if not data:
                os._exit(0)
            write_all(1, data)

    threading.Thread(target=down, daemon=True).start()
    init = read_packet(0)
    if init is None:
        server.stdin.close()
        sys.exit(server.wait())
    if version is not None and init[:1] == b"\x01":
        init = init[:1] + struct.pack(">I", version) + init[5:]
    write_all(to_server, packet(init))
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        write_all(to_server, data)
    server.stdin.close()
    sys.exit(server.wait())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A relay in front of an SFTP server program, for the tests: it passes
every byte both ways and changes only the start of the session.

  sftp_version_relay.py [--version N] [--set NAME=VALUE]... -- SERVER [ARGS]

--version N asks the server for version N in place of the client's INIT
(a server that speaks several versions then speaks N); --set gives the
VERSION extension NAME the value VALUE where the server sends it (a server
that states something else than it does).

Options imitate servers' ways with link texts, for a server that reads
SYMLINK's target first (OpenSSH's sftp-server): --readlink-composed answers
READLINK of a link with a relative text as that text composed onto the
folder of the path asked (as ProFTPD's mod_sftp does); --symlink-composed
also stores a relative text of SYMLINK so composed (a server that keeps
another text than the one asked, which READLINK then answers alike);
--symlink-text END=TEXT stores TEXT in place of a SYMLINK target that ends
with END (a server that keeps an absolute text as a relative one, which
may lead to the same place or elsewhere)."""
import posixpath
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


def sftp_string(body, at):
    n = struct.unpack(">I", body[at:at + 4])[0]
    return body[at + 4:at + 4 + n], at + 4 + n


def sftp_pack(text):
    return struct.pack(">I", len(text)) + text


def composed(folder_of, text):
    """A relative text composed onto the folder of the path, cleaned."""
    if text.startswith(b"/"):
        return text
    return posixpath.normpath(posixpath.join(posixpath.dirname(folder_of), text))


def main():
    args = sys.argv[1:]
    version = None
    values = {}
    compose_reads = compose_makes = False
    texts = {}
    while args and args[0] != "--":
        if args[0] == "--version":
            version = int(args[1])
        elif args[0] == "--set":
            name, value = args[1].split("=", 1)
            values[name.encode()] = value.encode()
        elif args[0] == "--symlink-text":
            end, text = args[1].split("=", 1)
            texts[end.encode()] = text.encode()
        elif args[0] in ("--readlink-composed", "--symlink-composed"):
            compose_reads = True
            compose_makes = compose_makes or args[0] == "--symlink-composed"
            args = args[1:]
            continue
        else:
            sys.exit("unknown option " + args[0])
        args = args[2:]
    if compose_reads or texts:
        return relay_composed(args[1:], compose_reads, compose_makes, texts)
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


def relay_packets(argv, up, down=None):
    """Runs the server ARGV and relays packet by packet: up(body, answer)
    gives the request to pass on (None: not passed on; answer(body) replies
    to the client from here), down(reply) the reply to pass back. Replies
    reach the client from both threads, each packet whole. Returns the
    server's exit status."""
    server = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    to_server, from_server = server.stdin.fileno(), server.stdout.fileno()
    lock = threading.Lock()

    def answer(body):
        with lock:
            write_all(1, packet(body))

    def downward():
        while True:
            reply = read_packet(from_server)
            if reply is None:
                os._exit(0)
            answer(down(reply) if down else reply)

    threading.Thread(target=downward, daemon=True).start()
    while True:
        body = read_packet(0)
        if body is None:
            break
        body = up(body, answer)
        if body is not None:
            write_all(to_server, packet(body))
    server.stdin.close()
    return server.wait()


def relay_composed(argv, compose_reads, compose_makes, texts):
    """Packet by packet: READLINK answers (and SYMLINK texts, where asked)
    composed onto the folder of the path; SYMLINK targets with an END of
    texts stored as its TEXT."""
    asked = {}  # READLINK request id: the path asked
    lock = threading.Lock()

    def down(reply):
        if reply[:1] == b"\x68" and compose_reads:  # NAME
            with lock:
                path = asked.pop(reply[1:5], None)
            if path is not None and struct.unpack(">I", reply[5:9])[0] >= 1:
                text, at = sftp_string(reply, 9)
                reply = reply[:9] + sftp_pack(composed(path, text)) + reply[at:]
        return reply

    def up(body, answer):
        if body[:1] == b"\x13":  # READLINK
            with lock:
                asked[body[1:5]] = sftp_string(body, 5)[0]
        elif body[:1] == b"\x14" and (compose_makes or texts):  # SYMLINK: the target first
            text, at = sftp_string(body, 5)
            link, end = sftp_string(body, at)
            kept = next((t for e, t in texts.items() if text.endswith(e)), None)
            kept = kept if kept is not None else composed(link, text) if compose_makes else text
            body = body[:5] + sftp_pack(kept) + sftp_pack(link) + body[end:]
        return body

    return relay_packets(argv, up, down)


if __name__ == "__main__":
    sys.exit(main())

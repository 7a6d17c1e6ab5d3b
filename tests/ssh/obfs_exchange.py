#!/usr/bin/env python3
"""Sends a client's first bytes to a server and keeps what comes back, for
the obfuscation tests against a real sshd.

  obfs_exchange.py direct PORT IN OUT
      connects to 127.0.0.1:PORT itself
  obfs_exchange.py relay KEYWORDHEX PORT IN OUT
      through a relay that speaks the obfuscated side: it reads the seed,
      keys both directions from the seed, the keyword and the direction
      labels, checks the magic value (a mismatch closes the connection, as
      the bytes cannot be read), skips the padding, and then relays to
      127.0.0.1:PORT, removing the stream from the client's bytes and
      applying it to the server's.

What came back is written to OUT once the server's greeting is complete
(its version line and its first binary packet, the KEXINIT: sshd then
waits for the client's), or the connection has closed. The relay sees the
server's plain bytes and closes its side once they hold the greeting; the
direct exchange reads the greeting from the plain bytes it gets.
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obfs_derive import MAGIC, RC4, derive_key  # noqa: E402


# A guard against a hang only: the exchange ends on its events.
HANG_GUARD = 120.0


def greeting_complete(data):
    """Whether plain server bytes hold its version line and one whole
    binary packet after it (4 bytes of length, then that many bytes)."""
    at = 0
    while True:
        end = data.find(b"\n", at)
        if end < 0:
            return False
        line = data[at:end + 1]
        at = end + 1
        if line.startswith(b"SSH-"):
            break
    if len(data) < at + 4:
        return False
    return len(data) >= at + 4 + int.from_bytes(data[at:at + 4], "big")


def collect(sock, out_path, plain):
    """Reads until the connection closes or, for plain bytes, until they
    hold the server's greeting."""
    sock.settimeout(HANG_GUARD)
    data = bytearray()
    try:
        while not (plain and greeting_complete(data)):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass  # the server dropped the connection
    with open(out_path, "wb") as f:
        f.write(bytes(data))


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def relay(listener, keyword, port):
    client, _ = listener.accept()
    try:
        seed = read_exact(client, 16)
        c2s = RC4(derive_key(seed, keyword, b"client_to_server"))
        s2c = RC4(derive_key(seed, keyword, b"server_to_client"))
        head = c2s.process(read_exact(client, 8))
        if int.from_bytes(head[:4], "big") != MAGIC or int.from_bytes(head[4:], "big") > 8191:
            client.close()
            return
        c2s.process(read_exact(client, int.from_bytes(head[4:], "big")))
        server = socket.create_connection(("127.0.0.1", port))

        def up():
            try:
                while True:
                    b = client.recv(65536)
                    if not b:
                        break
                    server.sendall(c2s.process(b))
            except OSError:
                pass
            try:
                server.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=up, daemon=True)
        t.start()
        seen = bytearray()
        while not greeting_complete(seen):
            b = server.recv(65536)
            if not b:
                break
            seen += b
            client.sendall(s2c.process(b))
        client.shutdown(socket.SHUT_WR)
        server.close()
    except (EOFError, OSError):
        pass


def main(argv):
    if argv[1] == "direct":
        port, inp, out = int(argv[2]), argv[3], argv[4]
        target = ("127.0.0.1", port)
    else:
        keyword, port, inp, out = bytes.fromhex(argv[2]), int(argv[3]), argv[4], argv[5]
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        threading.Thread(target=relay, args=(listener, keyword, port), daemon=True).start()
        target = listener.getsockname()
    sock = socket.create_connection(target)
    with open(inp, "rb") as f:
        try:
            sock.sendall(f.read())
        except OSError:
            pass
    collect(sock, out, argv[1] == "direct")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

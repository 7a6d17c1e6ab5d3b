"""The test servers' listener: one connection on a loopback port that is
printed on standard output for the test to connect to."""

import socket


def accept_one(timeout=60):
    """Listens on 127.0.0.1 at a free port, prints the port and returns the
    first connection (socket.timeout after `timeout` seconds)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(timeout)
    conn, _ = listener.accept()
    listener.close()
    return conn

"""What the client managers' scripted paramiko servers share: the "seen"
lines on standard error that the tests read, a DISCONNECT shown with its
reason, and one connection served on a loopback port that is printed on
standard output (the host key file is the first argument)."""

import os
import sys
import threading

import paramiko

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from one_connection import accept_one  # noqa: E402


def seen(text):
    sys.stderr.write("seen " + text + "\n")
    sys.stderr.flush()


def _parse_disconnect(self, m):
    seen("disconnect %d" % m.get_int())


paramiko.Transport._parse_disconnect = _parse_disconnect


def serve(server, script=None, wait=90, local_version=None):
    """Serves one connection with `server`; `script(t)` runs on a thread of
    its own once the transport has started. Returns after `wait` seconds at
    the most."""
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[1])
    conn = accept_one()
    t = paramiko.Transport(conn)
    if local_version:
        t.local_version = local_version
    t.add_server_key(host_key)
    t.start_server(server=server)
    if script:
        threading.Thread(target=script, args=(t,), daemon=True).start()
    t.join(wait)
    t.close()

#!/usr/bin/python3
"""A relay between a client and its server that passes on the client's
first bytes and then holds the rest back: a test that kills the client
mid-transfer knows that the transfer cannot have ended before the kill.

  hold_relay.py -- COMMAND [ARG...]    the server is COMMAND, run with its
                                       standard input and output piped
  hold_relay.py --connect HOST:PORT    the server is a TCP connection (an
                                       ssh ProxyCommand)

The client is the relay's standard input and output. HOLD_RELAY_BYTES in
the environment is how many of the client's bytes are passed on (all when
unset); after them the relay reads nothing more of the client's, so that
a client writing more blocks, and makes the file HOLD_RELAY_NOTE names
(when set): the event that says the stream is held. HOLD_RELAY_SERVER_BYTES
does the same for the server's bytes passed back (all when unset): a
download cannot end before the client is killed. The note holds the
relay's process id: SIGUSR1 lets every byte through from then on (the
server was killed meanwhile, and the client is to see it go, as it would
with its stream flowing).
When the client's side ends (it was killed), the relay ends at once: the
server sees its input end as it would with the client itself; the relay
never ends the server. A client whose input ends while the server's bytes
are held has been killed (it still waits for them): the relay ends too.
"""
import os
import select
import signal
import socket
import subprocess
import sys


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def make_note(note):
    with open(note + ".new", "w") as f:
        f.write(str(os.getpid()))
    os.rename(note + ".new", note)


def main():
    limit = int(os.environ.get("HOLD_RELAY_BYTES", "-1"))
    server_limit = int(os.environ.get("HOLD_RELAY_SERVER_BYTES", "-1"))
    # SIGUSR1 is seen by the loop as a byte on this pipe, wherever the
    # relay is when it comes (a read or a write is never cut short by it).
    woken, wake = os.pipe()
    os.set_blocking(wake, False)
    signal.set_wakeup_fd(wake)
    signal.signal(signal.SIGUSR1, lambda signum, frame: None)
    if len(sys.argv) == 3 and sys.argv[1] == "--connect":
        host, port = sys.argv[2].rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
        to_server = from_server = sock.fileno()

        def end_server_input():
            sock.shutdown(socket.SHUT_WR)
    elif len(sys.argv) > 2 and sys.argv[1] == "--":
        server = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        to_server, from_server = server.stdin.fileno(), server.stdout.fileno()

        def end_server_input():
            server.stdin.close()
    else:
        sys.stderr.write("usage: hold_relay.py -- COMMAND [ARG...] | --connect HOST:PORT\n")
        return 2
    note = os.environ.get("HOLD_RELAY_NOTE")
    passed = passed_back = 0
    client_open = True
    poll = select.poll()
    poll.register(woken, select.POLLIN)
    while True:
        held = 0 <= limit <= passed
        server_held = 0 <= server_limit <= passed_back
        if client_open:
            # While held the client's side is watched only for its end: a
            # pipe or socket with no writer left reports a hang-up.
            poll.register(0, 0 if held else select.POLLIN)
        # The server's side likewise, while its bytes are held.
        poll.register(from_server, 0 if server_held else select.POLLIN)
        # The other sides' events are read by how they were registered
        # above, also where the hold ended meanwhile.
        for fd, events in poll.poll():
            if fd == woken:
                if signal.SIGUSR1 in os.read(woken, 64):
                    limit = server_limit = -1
            elif fd == 0:
                if held:
                    return 0
                data = os.read(0, 1 << 16 if limit < 0 else min(1 << 16, limit - passed))
                if not data and server_held:
                    return 0
                if not data:
                    # A client that ends its data normally: the server is
                    # told, and its answers still pass back.
                    client_open = False
                    poll.unregister(0)
                    end_server_input()
                    continue
                write_all(to_server, data)
                passed += len(data)
                if passed == limit and note:
                    make_note(note)
            else:
                if server_held:
                    return 0
                data = os.read(from_server, 1 << 16 if server_limit < 0 else min(1 << 16, server_limit - passed_back))
                if not data:
                    return 0
                write_all(1, data)
                passed_back += len(data)
                if passed_back == server_limit and note:
                    make_note(note)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BrokenPipeError, ConnectionError):
        # One side has gone: the relay ends with it.
        sys.exit(0)

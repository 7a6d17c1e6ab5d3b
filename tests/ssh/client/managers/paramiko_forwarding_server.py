#!/usr/bin/python3
"""A scripted SSH server that forwards connections to the client, on
paramiko.

    paramiko_forwarding_server.py HOSTKEY_FILE RULES OPEN...

Listens on a free port of 127.0.0.1, prints the port on a line of its own
and serves one connection of user "kro" with password "pw1". It accepts
every "tcpip-forward" request. Once RULES of them have come, it opens one
"forwarded-tcpip" channel for each OPEN ("host:port", the address and port
it reports as connected), one after another; on an opened channel it sends
"ping" and expects the same back. The OPEN "bad" sends a channel open whose
data ends inside the address. It reports on stderr:

  seen forward <address> <port>
  seen opened <host> <port> <echo-ok|echo-bad>
  seen refused <host> <port>
  seen disconnect <code>
"""
import socket
import sys
import threading
import time

import paramiko
from paramiko.common import cMSG_CHANNEL_OPEN
from paramiko.message import Message
from scripted_server import seen, serve

RULES = int(sys.argv[2])
OPENS = sys.argv[3:]



class Server(paramiko.ServerInterface):
    def __init__(self):
        self.forwards = 0
        self.ready = threading.Event()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == "kro" and password == "pw1"
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_port_forward_request(self, address, port):
        seen("forward %s %d" % (address, port))
        self.forwards += 1
        if self.forwards == RULES:
            self.ready.set()
        return port if port else 40000 + self.forwards

    def cancel_port_forward_request(self, address, port):
        seen("cancel %s %d" % (address, port))


def send_bad_open(t):
    m = Message()
    m.add_byte(cMSG_CHANNEL_OPEN)
    m.add_string("forwarded-tcpip")
    m.add_int(77)
    m.add_int(65536)
    m.add_int(32768)
    m.add_int(100)  # an address of 100 bytes, of which 9 come
    m.add_bytes(b"127.0.0.1")
    t._send_user_message(m)


def forward(t, server):
    if not server.ready.wait(60):
        return
    for spec in OPENS:
        if spec == "bad":
            send_bad_open(t)
            continue
        if spec.startswith("x11:"):
            # An X11 open whose origin port does not fit 16 bits.
            try:
                t.open_x11_channel(("127.0.0.1", int(spec[4:]))).close()
                seen("opened x11 %s" % spec[4:])
            except paramiko.SSHException:
                seen("refused x11 %s" % spec[4:])
            continue
        host, port = spec.rsplit(":", 1)
        try:
            ch = t.open_forwarded_tcpip_channel(("192.0.2.7", 50505), (host, int(port)))
        except paramiko.SSHException:
            seen("refused %s %s" % (host, port))
            continue
        ch.settimeout(20)
        ch.sendall(b"ping")
        got = b""
        try:
            while len(got) < 4:
                d = ch.recv(4 - len(got))
                if not d:
                    break
                got += d
        except socket.timeout:
            pass
        seen("opened %s %s %s" % (host, port, "echo-ok" if got == b"ping" else "echo-bad"))
        ch.close()
        time.sleep(0.1)


def main():
    server = Server()
    serve(server, lambda t: forward(t, server), wait=90)


if __name__ == "__main__":
    main()

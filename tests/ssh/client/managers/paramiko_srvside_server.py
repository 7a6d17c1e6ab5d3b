#!/usr/bin/python3
"""A scripted SSH server that configures forwardings for its client, on
paramiko.

    paramiko_srvside_server.py HOSTKEY_FILE DOMAIN BUSY_PORT ECHO_PORT P1 P2

Listens on a free port of 127.0.0.1, prints the port on a line of its own
and serves one connection of user "kro" with password "pw1". Its requests
and channels use the names under DOMAIN. Once the client has asked for a
"tcpip-forward" (the client's sign that it is ready):

  1. srvside-c2s for 127.0.0.1:P1 and cancel-srvside-c2s before any
     invitation, and a srvside-s2c channel, all expected to be refused;
  2. after the client's srvside-c2s-invite: srvside-c2s for P1 with a
     description, for P2 without one, and for BUSY_PORT;
  3. echoes "ping" on the srvside-c2s channel the client opens;
  4. after the client's srvside-s2c-invite: cancel-srvside-c2s for P1 twice,
     then a srvside-s2c channel to 127.0.0.1:ECHO_PORT with a description,
     on which it sends "ping" and expects it back.

It reports on stderr ("seen ..." lines): every invitation, every reply
("reply NAME ok" or "reply NAME fail TEXT"), the channels, the end.
"""
import socket
import struct
import sys
import threading

import paramiko
import paramiko.transport
from paramiko.common import MSG_REQUEST_FAILURE
from paramiko.message import Message
from scripted_server import seen, serve

DOMAIN = sys.argv[2]
BUSY_PORT = int(sys.argv[3])
ECHO_PORT = int(sys.argv[4])
P1 = int(sys.argv[5])
P2 = int(sys.argv[6])


def name(base):
    return base + "@" + DOMAIN


# A failure reply may carry a text (uint32 length + UTF-8): keep it.
def parse_request_failure(self, m):
    rest = m.get_remainder()
    self.failure_text = ""
    if len(rest) >= 4:
        n = struct.unpack(">I", rest[:4])[0]
        self.failure_text = rest[4:4 + n].decode("utf-8", "replace")
    self.global_response = None
    if self.completion_event is not None:
        self.completion_event.set()


paramiko.Transport._handler_table[MSG_REQUEST_FAILURE] = parse_request_failure



# paramiko writes address data for its own channel types only: a channel
# type that compares equal to "forwarded-tcpip" gets it, and the message
# class appends the rule description after the last field.
class ForwardedLike(str):
    def __eq__(self, other):
        return other == "forwarded-tcpip" or str.__eq__(self, other)

    __hash__ = str.__hash__


DESCRIPTION = [None]


class DescribedMessage(Message):
    def __init__(self, content=None):
        super().__init__(content)
        self.ints = 0
        self.in_string = False

    def add_string(self, s):
        # Its length goes through add_int: not one of the fields counted.
        self.in_string = True
        super().add_string(s)
        self.in_string = False
        return self

    def add_int(self, n):
        super().add_int(n)
        if not self.in_string:
            self.ints += 1
            # channel, window, packet size, connected port, originator port
            if self.ints == 5 and DESCRIPTION[0] is not None:
                self.add_string(DESCRIPTION[0])
        return self


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.ready = threading.Event()
        self.c2s_invited = threading.Event()
        self.s2c_invited = threading.Event()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == "kro" and password == "pw1"
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_port_forward_request(self, address, port):
        self.ready.set()
        return port if port else 41000

    def check_global_request(self, kind, msg):
        data = msg.get_remainder()
        if kind == name("srvside-c2s-invite"):
            seen("invite c2s %s" % data.hex())
            self.c2s_invited.set()
            return True
        if kind == name("srvside-s2c-invite"):
            seen("invite s2c %s" % data.hex())
            self.s2c_invited.set()
            return True
        seen("unknown request " + kind)
        return False

    def check_channel_request(self, kind, chanid):
        seen("channel " + kind)
        if kind == name("srvside-c2s"):
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def request(t, label, kind, fields):
    t.failure_text = ""
    r = t.global_request(kind, tuple(fields), wait=True)
    if r is None:
        seen("reply %s fail %s" % (label, t.failure_text))
    else:
        seen("reply %s ok" % label)


def echo_ping(ch, label):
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
    seen("%s %s" % (label, "echo-ok" if got == b"ping" else "echo-bad"))
    ch.close()


def open_s2c(t, description):
    DESCRIPTION[0] = description
    paramiko.transport.Message = DescribedMessage
    try:
        return t.open_channel(ForwardedLike(name("srvside-s2c")), ("127.0.0.1", ECHO_PORT), ("192.0.2.9", 50123),
                              timeout=20)
    finally:
        paramiko.transport.Message = Message


def script(t, server):
    if not server.ready.wait(60):
        return
    request(t, "early", name("srvside-c2s"), ["127.0.0.1", P1, "early rule"])
    request(t, "early-cancel", name("cancel-srvside-c2s"), ["127.0.0.1", P1])
    try:
        open_s2c(t, None).close()
        seen("s2c early opened")
    except paramiko.SSHException:
        seen("s2c early refused")
    if not server.c2s_invited.wait(60):
        return
    request(t, "add", name("srvside-c2s"), ["127.0.0.1", P1, "web rule"])
    request(t, "add-plain", name("srvside-c2s"), ["127.0.0.1", P2])
    request(t, "busy", name("srvside-c2s"), ["127.0.0.1", BUSY_PORT, "busy rule"])
    ch = t.accept(60)
    if ch is None:
        seen("no c2s channel")
        return
    ch.settimeout(20)
    got = b""
    try:
        while len(got) < 4:
            d = ch.recv(4 - len(got))
            if not d:
                break
            got += d
    except socket.timeout:
        pass
    ch.sendall(got)
    seen("c2s channel got " + got.decode("ascii", "replace"))
    ch.close()
    if not server.s2c_invited.wait(60):
        return
    request(t, "cancel", name("cancel-srvside-c2s"), ["127.0.0.1", P1])
    request(t, "cancel-again", name("cancel-srvside-c2s"), ["127.0.0.1", P1])
    try:
        echo_ping(open_s2c(t, "s2c rule"), "s2c")
    except paramiko.SSHException as e:
        seen("s2c refused " + str(e))
    seen("done")


def main():
    server = Server()
    serve(server, lambda t: script(t, server), wait=120)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A scripted SSH server for client-session tests, on paramiko.

    paramiko_session_server.py SCENARIO HOSTKEY_FILE

Listens on a free port of 127.0.0.1, prints the port on a line of its own
and serves one connection; the user "kro" logs in with the password "pw1".
Prints what it saw to stderr as "seen ..." lines. Scenarios:

  requests-ok   the extension info names "global-requests-ok"; a global
                request is answered with success and the data byte 1 and
                seen as "seen request <name> <text> <number>"
  plain         the extension info names only "server-sig-algs"; global
                requests are seen the same way
  swap          after the login the server takes another Ed25519 host key
                and starts a key re-exchange with it
"""
import struct
import sys
import threading
import time

import paramiko
from one_connection import accept_one
from paramiko.common import AUTH_FAILED, AUTH_SUCCESSFUL, cMSG_EXT_INFO
from paramiko.message import Message

SCENARIO = sys.argv[1]


def seen(text):
    sys.stderr.write("seen " + text + "\n")
    sys.stderr.flush()


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.logged_in = threading.Event()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == "kro" and password == "pw1":
            self.logged_in.set()
            return AUTH_SUCCESSFUL
        return AUTH_FAILED

    def check_global_request(self, kind, msg):
        data = msg.get_remainder()
        if len(data) >= 4:
            n = struct.unpack(">I", data[:4])[0]
            text = data[4 : 4 + n].decode("utf-8", "replace")
            rest = data[4 + n :]
            number = struct.unpack(">I", rest[:4])[0] if len(rest) >= 4 else -1
            seen("request %s %s %d" % (kind, text, number))
        else:
            seen("request %s" % kind)
        return (True,)


class ExtInfoTransport(paramiko.Transport):
    """Adds "global-requests-ok" to the extension info it sends."""

    def _send_message(self, data):
        raw = data.asbytes()
        if SCENARIO == "requests-ok" and raw[:1] == cMSG_EXT_INFO:
            m = Message()
            m.add_byte(cMSG_EXT_INFO)
            m.add_int(2)
            m.add_string("global-requests-ok")
            m.add_string("")
            m.add_string("server-sig-algs")
            m.add_string(",".join(self.preferred_pubkeys))
            data = m
        return super()._send_message(data)


def main():
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[2])
    conn = accept_one()
    t = ExtInfoTransport(conn)
    t.add_server_key(host_key)
    server = Server()
    t.start_server(event=threading.Event(), server=server)
    if SCENARIO == "swap" and server.logged_in.wait(30):
        time.sleep(0.3)
        t.add_server_key(paramiko.Ed25519Key.from_private_key_file(sys.argv[2] + "-other"))
        seen("swapped")
        try:
            t.renegotiate_keys()
        except Exception as e:
            seen("re-exchange ended: %s" % type(e).__name__)
    t.join(60)
    t.close()


if __name__ == "__main__":
    main()

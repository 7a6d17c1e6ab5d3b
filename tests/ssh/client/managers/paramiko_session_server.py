#!/usr/bin/python3
"""A scripted SSH server for terminal and remote-desktop sessions, on
paramiko, presenting itself as the own SSH server.

    paramiko_session_server.py HOSTKEY_FILE SCENARIO [ARG...]

Listens on a free port of 127.0.0.1, prints the port on a line of its own
and serves one connection of user "kro" with password "pw1".

Scenarios:
  terminal        session channels: "trterm-req" is refused (paramiko knows
                  no such request), "pty-req" and "shell" are accepted; the
                  shell gets "err-text\\n" as standard error, "hello\\n",
                  exit status 0, end of file and close
  stderr-close    the same, but a "shell" request is answered by standard
                  error text and a close of the channel, without a reply
  data-before-reply  the same as terminal, but "pty-req" is answered only
                  after some channel data
  server-requests the same as terminal, but the shell gets standard error
                  blocks of 3000 "a", 2000 "b" and 1000 "c", an unknown
                  request wanting a reply, an "exit-signal" of only a name
                  and a flag, an "exit-status" 0 wanting a reply, then the
                  close once both replies came
  pxr DOMAIN V... remote-desktop channels "pxr2@DOMAIN": the n-th open is
                  confirmed with the n-th V as its data (a string; "-" for
                  no data at all, "short" for a length larger than the
                  data); a channel whose viewer runs gets "hello viewer",
                  must echo it in upper case, then gets a request wanting a
                  reply and a close

It reports on stderr:
  seen request <name>
  seen pxr-echo <text> reply <ok|failure|none>
  seen replies <ok|failure>...
  seen disconnect <code>
"""
import socket
import struct
import sys
import threading
import time

import paramiko
from paramiko.common import cMSG_CHANNEL_REQUEST
from paramiko.message import Message
from scripted_server import seen, serve

SCENARIO = sys.argv[2]
ARGS = sys.argv[3:]
OPEN_SUCCESS = 91


# The confirmations of remote-desktop opens carry the viewer version.
confirmations = []
original_send = paramiko.Transport._send_message


def send_message(self, data):
    raw = data.asbytes()
    if raw[:1] == bytes([OPEN_SUCCESS]) and SCENARIO == "pxr" and confirmations:
        extra = confirmations.pop(0)
        if extra is not None:
            data = Message(raw + extra)
    original_send(self, data)


paramiko.Transport._send_message = send_message

original_request = paramiko.Channel._handle_request


def handle_request(self, m):
    pos = m.packet.tell()
    key = m.get_text()
    seen("request " + key)
    if key == "shell" and SCENARIO == "stderr-close":
        self.send_stderr(b"no shell here\n")
        self.close()
        return
    m.packet.seek(pos)
    original_request(self, m)



# Replies to the server's own channel requests, by channel.
replies = {}


def request_success(self, m):
    replies.setdefault(self.chanid, []).append("ok")


def request_failed(self, m):
    replies.setdefault(self.chanid, []).append("failure")


def channel_request(ch, name, want_reply, data=b""):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(ch.remote_chanid)
    m.add_string(name)
    m.add_boolean(want_reply)
    m.add_bytes(data)
    ch.transport._send_user_message(m)


# The transport dispatches channel messages through a table of its own.
table = paramiko.Transport._channel_handler_table
table[paramiko.common.MSG_CHANNEL_REQUEST] = handle_request
table[paramiko.common.MSG_CHANNEL_SUCCESS] = request_success
table[paramiko.common.MSG_CHANNEL_FAILURE] = request_failed


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.channels = []
        self.event = threading.Condition()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == "kro" and password == "pw1"
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session" and SCENARIO != "pxr":
            return paramiko.OPEN_SUCCEEDED
        if SCENARIO == "pxr" and kind == "pxr2@" + ARGS[0]:
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE

    def check_channel_pty_request(self, channel, term, width, height, pw, ph, modes):
        if SCENARIO == "data-before-reply":
            channel.sendall(b"too early")
        return True

    def check_channel_shell_request(self, channel):
        threading.Thread(target=shell, args=(channel,), daemon=True).start()
        return True


def shell(channel):
    if SCENARIO == "server-requests":
        server_requests(channel)
        return
    time.sleep(0.2)
    channel.sendall_stderr(b"err-text\n")
    channel.sendall(b"hello\n")
    channel.send_exit_status(0)
    channel.shutdown_write()
    time.sleep(0.2)
    channel.close()


def server_requests(channel):
    time.sleep(0.3)
    for letter, n in ((b"a", 3000), (b"b", 2000), (b"c", 1000)):
        channel.sendall_stderr(letter * n)
    channel_request(channel, "kro-unknown@example.com", True)
    channel_request(channel, "exit-signal", False, struct.pack(">I", 4) + b"TERM" + b"\0")
    channel_request(channel, "exit-status", True, struct.pack(">I", 0))
    for _ in range(100):
        if len(replies.get(channel.chanid, [])) >= 2:
            break
        time.sleep(0.05)
    seen("replies " + " ".join(replies.get(channel.chanid, [])))
    channel.close()


def confirmation(spec):
    if spec == "-":
        return b""
    if spec == "short":
        return struct.pack(">I", 9) + b"9.1"
    data = spec.encode()
    return struct.pack(">I", len(data)) + data


def pxr(t):
    # One viewer run per accepted channel: the test opens its channels one
    # at a time and says which should relay by the versions it gives.
    while True:
        ch = t.accept(60)
        if ch is None:
            return
        threading.Thread(target=relay, args=(ch,), daemon=True).start()


def relay(ch):
    ch.settimeout(10)
    try:
        ch.sendall(b"hello viewer")
        got = b""
        while len(got) < 12:
            d = ch.recv(12 - len(got))
            if not d:
                break
            got += d
    except (socket.timeout, OSError):
        return
    # A request that wants a reply: the channel must refuse it and go on.
    channel_request(ch, "keepalive@openssh.com", True)
    for _ in range(50):
        if ch.chanid in replies:
            break
        time.sleep(0.1)
    seen("pxr-echo %s reply %s" % (got.decode(errors="replace"), replies.get(ch.chanid, ["none"])[0]))
    ch.close()


def main():
    if SCENARIO == "pxr":
        confirmations.extend(confirmation(v) for v in ARGS[1:])
    serve(Server(), pxr if SCENARIO == "pxr" else None, wait=90,
          local_version="SSH-2.0-Tarvane SSH Server 9.4")


if __name__ == "__main__":
    main()

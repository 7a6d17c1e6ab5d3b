#!/usr/bin/python3
"""A scripted SSH server for user-authentication tests, on paramiko.

    paramiko_auth_server.py SCENARIO HOSTKEY_FILE

Listens on a free port of 127.0.0.1, prints the port on a line of its own
and serves one connection; prints each request it saw to stderr as
"seen <method> <details>". The user is "kro" throughout. Scenarios:

  password      password "pw1" accepted
  change        password "old" answered with a password change request
                (message 60); the change from "old" to "new" accepted
  kbdi1         keyboard-interactive: one prompt "Password: ", answer "pw1"
  kbdi2         keyboard-interactive: prompts "Code: " and "Password: ",
                answers "42" and "pw1"
  repeat        keyboard-interactive: "Password: " answered "pw1", then a
                second request "Password again: " answered "pw1"
  expired       password refused with an extended failure naming only
                keyboard-interactive, auth-status "password-expired" and
                kbdi-submethods "pw"
  unsupported   only "hostbased" is offered
  fallback      password refused with an extended failure naming only
                keyboard-interactive (no auth-status); keyboard-interactive
                with "Password: " answered "pw1" accepted
"""
import struct
import sys
import threading

import paramiko
from one_connection import accept_one
from paramiko.auth_handler import AuthHandler
from paramiko.common import (
    AUTH_FAILED,
    AUTH_SUCCESSFUL,
    cMSG_USERAUTH_FAILURE,
)
from paramiko.message import Message

SCENARIO = sys.argv[1]
USER = "kro"


def seen(text):
    sys.stderr.write("seen " + text + "\n")
    sys.stderr.flush()


def ext_string(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.rounds = 0

    def get_allowed_auths(self, username):
        if SCENARIO == "unsupported":
            return "hostbased"
        if SCENARIO in ("password", "change"):
            return "password"
        if SCENARIO in ("expired", "fallback"):
            return "password,keyboard-interactive" if self.rounds == 0 else "keyboard-interactive"
        return "keyboard-interactive"

    def check_auth_none(self, username):
        seen("none " + username)
        return AUTH_FAILED

    def check_auth_password(self, username, password):
        seen("password " + password)
        if SCENARIO == "password" and username == USER and password == "pw1":
            return AUTH_SUCCESSFUL
        self.rounds += 1
        return AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        if isinstance(submethods, bytes):
            submethods = submethods.decode()
        seen("kbdi [" + submethods + "]")
        if SCENARIO in ("kbdi1", "repeat", "fallback"):
            q = paramiko.server.InteractiveQuery("", "", ("Password: ", False))
        elif SCENARIO == "kbdi2":
            q = paramiko.server.InteractiveQuery("Login", "Two answers", ("Code: ", True), ("Password: ", False))
        else:
            return AUTH_FAILED
        self.rounds = 0
        return q

    def check_auth_interactive_response(self, responses):
        seen("responses " + ",".join(responses))
        if SCENARIO == "kbdi2":
            return AUTH_SUCCESSFUL if list(responses) == ["42", "pw1"] else AUTH_FAILED
        if list(responses) != ["pw1"]:
            return AUTH_FAILED
        if SCENARIO == "repeat" and self.rounds == 0:
            self.rounds = 1
            return paramiko.server.InteractiveQuery("", "", ("Password again: ", False))
        return AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


original_parse = AuthHandler._parse_userauth_request
original_result = AuthHandler._send_auth_result


def parse_userauth_request(self, m):
    """Password changes: "old" gets a change request; old to new succeeds."""
    pos = m.packet.tell()
    if SCENARIO == "change" and not self.authenticated:
        username = m.get_text()
        m.get_text()
        method = m.get_text()
        if method == "password":
            change = m.get_boolean()
            password = m.get_binary().decode()
            if change:
                new = m.get_binary().decode()
                seen("password-change " + password + " " + new)
                self.auth_username = username
                return self._send_auth_result(username, "password", AUTH_SUCCESSFUL if (password, new) == ("old", "new") else AUTH_FAILED)
            seen("password " + password)
            if password == "old":
                self.auth_username = username
                r = Message()
                r.add_byte(bytes([60]))
                r.add_string("Password expired, choose a new one")
                r.add_string("en")
                self.transport._send_message(r)
                return
        m.packet.seek(pos)
    return original_parse(self, m)


def send_auth_result(self, username, method, result):
    """The extended failure after a refused password."""
    if SCENARIO in ("expired", "fallback") and method == "password" and result == AUTH_FAILED:
        r = Message()
        r.add_byte(cMSG_USERAUTH_FAILURE)
        r.add_string("keyboard-interactive")
        r.add_boolean(False)
        if SCENARIO == "expired":
            status = ext_string("password-expired") + ext_string("The password has expired.")
            r.add_int(2)
            r.add_string("auth-status")
            r.add_string(status)
            r.add_string("kbdi-submethods")
            r.add_string("pw")
        self.transport._send_message(r)
        self.auth_fail_count += 1
        return
    return original_result(self, username, method, result)


AuthHandler._parse_userauth_request = parse_userauth_request
AuthHandler._send_auth_result = send_auth_result
AuthHandler._server_handler_table[paramiko.common.MSG_USERAUTH_REQUEST] = parse_userauth_request


def main():
    host_key = paramiko.Ed25519Key.from_private_key_file(sys.argv[2])
    conn = accept_one()
    t = paramiko.Transport(conn)
    t.add_server_key(host_key)
    done = threading.Event()
    t.start_server(event=done, server=Server())
    t.join(60)
    t.close()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A paramiko SSH server for one connection that authenticates itself only
with the GSS key exchange (Kerberos), scripted for the client's tests.

  paramiko_gss_server.py MODE KEX

The Kerberos realm comes from the environment (KRB5_CONFIG, KRB5_KTNAME
with the key of "host/localhost"). The server has no host key: it offers
the host-key algorithm "null" and only the key exchange KEX (a gss-* name
paramiko serves). It listens on a free loopback port, prints the port on
stdout, serves one connection and exits; what it saw goes to stderr as
"seen ..." lines, the last "seen end" once the session is over. MODE:
  good      the exchange as paramiko runs it; "gssapi-keyex" is the only
            login method offered and is accepted once its MIC checks
  bad-mic   the MIC over the exchange hash in KEXGSS_COMPLETE has one bit
            flipped
"""
import logging
import sys
import threading

import gssapi  # noqa: F401 (paramiko's GSS support; missing: no port is printed)
import paramiko
from one_connection import accept_one
from paramiko.common import AUTH_FAILED, AUTH_SUCCESSFUL
from paramiko.kex_gss import NullHostKey

MODE, KEX = sys.argv[1], sys.argv[2]


def seen(text):
    sys.stderr.write("seen " + text + "\n")
    sys.stderr.flush()


class SeenLog(logging.Handler):
    """The transport's own notes on how the client ended the session."""

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Disconnect (code"):
            seen(text)


class Server(paramiko.ServerInterface):
    def __init__(self, transport):
        self.transport = transport

    def get_allowed_auths(self, username):
        return "gssapi-keyex"

    def enable_auth_gssapi(self):
        return True

    def check_auth_none(self, username):
        seen("none " + username)
        return AUTH_FAILED

    def check_auth_gssapi_keyex(self, username, gss_authenticated=AUTH_FAILED, cc_file=None):
        # Called once the MIC over the session identifier has been verified.
        initiator = self.transport.kexgss_ctxt._gss_srv_ctxt.initiator_name
        seen("gssapi-keyex %s %s" % (username, initiator))
        return AUTH_SUCCESSFUL


class Transport(paramiko.Transport):
    """Says when the first exchange has finished on both sides: the
    client's NEWKEYS switches the inbound keys, and the client sends it only
    once the MIC over the exchange hash checked."""

    def _activate_inbound(self):
        super()._activate_inbound()
        if not self.initial_kex_done:
            seen("kex done " + self.host_key_type)


def corrupt_mic(kexgss):
    """Flips one bit of the MIC that the key exchange sends."""
    real = kexgss.ssh_get_mic

    def flipped(session_id, gss_kex=False):
        mic = bytearray(real(session_id, gss_kex))
        if gss_kex:
            mic[len(mic) // 2] ^= 0x01
            seen("mic flipped")
        return bytes(mic)

    kexgss.ssh_get_mic = flipped


def main():
    logging.getLogger("paramiko").setLevel(logging.INFO)
    logging.getLogger("paramiko").addHandler(SeenLog())
    conn = accept_one()
    t = Transport(conn, gss_kex=True)
    t.set_gss_host("localhost", trust_dns=False)
    # No host key: only "null", which the GSS exchange needs no key for.
    t._preferred_keys = ("null",)
    t.server_key_dict["null"] = NullHostKey()
    t._preferred_kex = (KEX,)
    # The group exchange's groups (sshd's moduli file).
    if "gex" in KEX and not paramiko.Transport.load_server_moduli():
        seen("no moduli")
    if MODE == "bad-mic":
        corrupt_mic(t.kexgss_ctxt)
    try:
        # The transport's thread serves the exchange, the login and the
        # client's end, or ends with a failed exchange.
        t.start_server(event=threading.Event(), server=Server(t))
        t.join(60)
    except Exception as e:  # the client's refusal ends the exchange
        print("server: %s" % e, file=sys.stderr)
    # "end" once the transport's thread has ended: the session is over and
    # every line about it is written.
    seen("no end within 60 s" if t.is_alive() else "end")
    t.close()


if __name__ == "__main__":
    main()

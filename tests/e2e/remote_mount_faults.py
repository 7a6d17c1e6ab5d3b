#!/usr/bin/env python3
"""A remote-SFTP mount against servers that misbehave, driven through
kro-host by a client of raw SFTP frames:

- a server that accepts the TCP connection and never speaks, one that
  sends its version line and then one byte a second, and the silent one
  as a jump host: each request is answered with a failure within a few
  times the mount's Connect\\PhaseTimeout (2 s here), and a client that
  leaves while the connection is being made (with a time-out far longer
  than the wait) ends kro-host and the process, long before that time-out;
- an sshd that accepts the SFTP subsystem and never sends VERSION: the
  request is answered with a failure as well;
- the older key-exchange name curve25519-sha256@libssh.org alone logs in;
- an sshd that refuses the mount's password: the mount logs in once, the
  requests that follow are refused at once without a new login until the
  back-off has passed, and a new session logs in again at once;
- a failed connection's requests say why in their status text: a host
  key the settings do not trust, a refused TCP connection, a refused
  login; docs/remote-mount.md's HostKeyPrint form (the key type before the
  fingerprint, from `ssh-keyscan -p PORT | ssh-keygen -lf -`) logs in to
  an sshd that presents its RSA key first, the fingerprint alone does not;
- a server listing names that are no UTF-8 (m\\xff, m\\xfe) beside
  U+FFFD itself and a plain name: only the valid names are listed, the
  others are logged.

An SFTP server that stops answering while its sshd goes on is
remote_mount_stalled.py's.

Usage: remote_mount_faults.py KRO-HOST
       remote_mount_faults.py --names-server  (the scripted SFTP server)
A missing peer skips (77), or fails under CI=true.
"""
import errno
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from jump_hosts import JumpPair, host_env, write_private
from remote_mount_stalled import below
from sftp_frames import (ATTRS, CLOSE, FSTAT, HANDLE, LSTAT, NAME, OPENDIR, READDIR, REALPATH, STAT, STATUS,
                         HostSession, StdioServer, check, sftp_string, verdict)

# kro-host's path, from the command line (set by main).
HOST = None
PHASE_TIMEOUT = 2


def Session(work, settings):
    """kro-host over a settings file (sftp_frames.HostSession)."""
    return HostSession(HOST, work, settings, env=host_env())


class BadServer:
    """Accepts TCP connections on 127.0.0.1 and keeps them; "silent" never
    sends a byte, "trickle" sends a version line and then one byte a
    second."""

    def __init__(self, kind):
        self.kind = kind
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.cond = threading.Condition()
        self.conns = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.cond:
                self.accepted += 1
                self.conns.append(c)
                self.cond.notify_all()
            if self.kind == "trickle":
                threading.Thread(target=self._trickle, args=(c,), daemon=True).start()

    def _trickle(self, c):
        try:
            c.sendall(b"SSH-2.0-Trickle_1.0\r\n")
            while not self.stopped:
                c.sendall(b"\0")
                time.sleep(1)
        except OSError:
            pass

    def wait_accepted(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while self.accepted < n and time.monotonic() < deadline:
                self.cond.wait(deadline - time.monotonic())
            return self.accepted >= n

    def close(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


def settings_text(port, auth, jump_port=None, login_on_init=True, blob="AAAAC3NzaC1lZDI1NTE5AAAAIB"
                  "mM0gB0Gh7rmmNYYmUs4SuC5FHv7mNHhfN6Uq6c38oK", user="nobody", phase_timeout=PHASE_TIMEOUT):
    text = ("HomePath = /\nProvider = StrellKroSftp\n    MountPath = /\n    RootPath = /\n"
            "    MountMode = List,ReadExist\n"
            f"    Connect\n        PhaseTimeout = {phase_timeout}\n")
    if jump_port:
        text += (f"        Proxy = SSH\n            Host = 127.0.0.1\n            Port = {jump_port}\n"
                 f"            HostKeyBlob = {blob}\n            UserName = {user}\n"
                 "            AuthMethod = Password\n                Password = not-it\n")
    text += (f"    Ssh\n        Host = 127.0.0.1\n        Port = {port}\n        HostKeyBlob = {blob}\n"
             f"        UserName = {user}\n" + "".join("        " + line + "\n" for line in auth) +
             f"    Sftp\n        LogInOnInit = {'Yes' if login_on_init else 'No'}\n")
    return text


def answered_with_failure(work, name, settings):
    """A session whose STAT must be answered with a failure within a few
    phase time-outs (the start at the init and the one of the request)."""
    s = Session(work, write_private(os.path.join(work, name), settings))
    try:
        started = time.monotonic()
        ok = check(s.init(), f"{name}: the session starts", s.log_text())
        code = s.stat(6 * PHASE_TIMEOUT + 10) if ok else None
        took = time.monotonic() - started
        check(code is not None and code not in (0, -1), f"{name}: the request is answered with a failure "
              f"(status {code}, after {took:.1f} s)", s.log_text())
        check(took < 6 * PHASE_TIMEOUT + 10, f"{name}: within the phase time-outs ({took:.1f} s)")
        # Nothing but the client's leaving ends an idle session: that it
        # ends is the event (the seconds are shown, not bounded).
        gone = s.leave(within=LEAVE_BOUND)
        check(gone is not None, f"{name}: kro-host ends when the client leaves ({gone} s)")
    finally:
        s.end()


def server_processes(host_pid):
    """pidfds of the KroServer64 processes below kro-host's process: each
    becomes readable when its process has ended."""
    fds = []
    for p in below(host_pid, b"KroServer64"):
        try:
            fds.append(os.pidfd_open(p))
        except OSError:
            pass
    return fds


def all_ended(pidfds, within):
    """Waits for the exit event of each process (its pidfd readable), up to
    `within` seconds in all."""
    deadline = time.monotonic() + within
    for fd in pidfds:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return False
    return True


def leaves_while_connecting(work, name, settings, server, with_init=True):
    """The client leaves while the mount's connection is being made (the
    server has accepted it): kro-host and the process end soon, long
    before the step's time-out (far longer than the bound) would end the
    connection. with_init=False: the mount connects at its start (LogInOnInit)
    and the client leaves before its INIT is answered."""
    s = Session(work, write_private(os.path.join(work, name), settings))
    pidfds = []
    try:
        before = server.accepted
        if with_init:
            if not check(s.init(), f"{name}: the session starts", s.log_text()):
                return
            s.send(bytes([STAT]) + struct.pack(">I", 99) + struct.pack(">I", 1) + b"/")
        else:
            s.send(bytes([1]) + struct.pack(">I", 3))  # INIT, version 3
        check(server.wait_accepted(before + 1), f"{name}: the mount connects")
        pidfds = server_processes(s.proc.pid)
        check(len(pidfds) == 1, f"{name}: KroServer64 runs below kro-host ({len(pidfds)})")
        gone = s.leave(within=LEAVE_BOUND)
        check(gone is not None, f"{name}: kro-host ends when the client leaves during the "
              f"connection ({gone} s)", s.log_text())
        check(all_ended(pidfds, LEAVE_BOUND), f"{name}: so does KroServer64, well before the step's time-out",
              s.log_text())
    finally:
        for fd in pidfds:
            os.close(fd)
        s.end()


# How long the test waits for a process to end after its client left: a
# guard against a hang, no bound on the time it takes. It stays far below
# the step time-out of the sessions that leave during the connection
# (600 s), so an end within it is the client's leaving, not that time-out.
LEAVE_BOUND = 30


def failure_names_cause(work, name, settings, words):
    """A STAT on a mount whose connection cannot be made fails, and its
    status text holds `words`."""
    s = Session(work, write_private(os.path.join(work, name.replace(" ", "-")), settings))
    try:
        if not check(s.init(), f"{name}: the session starts", s.log_text()):
            return
        s.send(bytes([STAT]) + struct.pack(">I", 7) + struct.pack(">I", 1) + b"/")
        r = s.reply(30)
        code, text = HostSession.status_of(r), HostSession.message_of(r)
        check(code not in (None, -1, 0) and text is not None and words in text,
              f"{name}: the request fails saying why (status {code}, {text!r})", s.log_text())
    finally:
        s.end()


def host_key_print_forms(work, pair, key):
    """An sshd with an RSA host key before its ED25519 one: HostKeyPrint as
    docs/remote-mount.md shows it (the key type before the fingerprint, from
    ssh-keyscan -p PORT and ssh-keygen -lf -) logs in; the ED25519
    fingerprint alone is refused, and the request says so."""
    rsa = os.path.join(work, "rsa_host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa], check=True)
    server = pair.start("rsa-first", f"HostKey {rsa}\n")
    scan = subprocess.run(["ssh-keyscan", "-p", str(server.port), "-t", "ed25519,rsa", "127.0.0.1"],
                          capture_output=True, text=True, timeout=30)
    lines = subprocess.run(["ssh-keygen", "-lf", "-"], input=scan.stdout, capture_output=True, text=True,
                           timeout=30).stdout.splitlines()
    ed = [line.split()[1] for line in lines if line.endswith("(ED25519)")]
    if not check(len(ed) == 1, f"ssh-keyscan -p finds the ED25519 key ({lines}, {scan.stderr})"):
        return
    base = settings_text(server.port, key, blob=server.host_blob, user=pair.user)
    template = base.replace(f"HostKeyBlob = {server.host_blob}", f"HostKeyPrint = ssh-ed25519 {ed[0]}")
    s = Session(work, write_private(os.path.join(work, "print-template"), template))
    try:
        code = s.stat(30) if s.init() else None
        check(code == 0, f"HostKeyPrint = ssh-ed25519 SHA256:... logs in to an sshd that presents RSA first "
              f"(status {code})", s.log_text())
    finally:
        s.end()
    failure_names_cause(work, "fingerprint alone",
                        base.replace(f"HostKeyBlob = {server.host_blob}", f"HostKeyPrint = {ed[0]}"),
                        "host key is not trusted")


def names_server():
    """A version 3 SFTP server on standard input and output whose only
    folder lists two names that are no UTF-8, U+FFFD itself and a plain
    name; sshd runs it in place of the sftp-server."""
    srv = StdioServer()
    send = srv.send

    folder = struct.pack(">II", 4, 0o40755)
    names = [b"m\xff", b"m\xfe", b"m\xef\xbf\xbd", b"plain"]
    listed = False
    for kind, rid, _ in srv.requests():
        if kind in (STAT, LSTAT, FSTAT):
            send(ATTRS, rid + folder)
        elif kind == REALPATH:
            send(NAME, rid + struct.pack(">I", 1) + sftp_string(b"/") + sftp_string(b"/") + folder)
        elif kind == OPENDIR:
            listed = False
            send(HANDLE, rid + sftp_string(b"d"))
        elif kind == READDIR and not listed:
            listed = True
            srv.names(rid, *names)
        else:
            code = 1 if kind == READDIR else 0 if kind == CLOSE else 8
            send(STATUS, rid + struct.pack(">I", code) + sftp_string(b"") + sftp_string(b"en"))


def names_not_utf8(work, pair):
    """A listing of names that are no UTF-8 keeps only the valid names, and
    says so in one record."""
    server = pair.start("names", f"ForceCommand exec {sys.executable} {os.path.abspath(__file__)} "
                        "--names-server\n")
    s = Session(work, pair.settings("names.settings", server, root="/"))
    try:
        names = s.listing(b"/") if s.init() else None
        listed = sorted(n for n in names or [] if n not in (b".", b".."))
        check(listed == [b"m\xef\xbf\xbd", b"plain"], f"names not UTF-8: only the valid names are listed "
              f"({listed})", s.log_text())
        s.leave()  # the log is complete once kro-host has ended
        log = s.log_text()
        # One record for the listing names the first left out, a bad byte
        # as \\xHH (its writer doubles the backslash); the second has none.
        check("name=m\\\\xFF" in log and "name=m\\\\xFE" not in log and
              log.count("Entries left out of the listing") == 1,
              "names not UTF-8: one record names the first left out", log[-3000:])
    finally:
        s.end()


def failed_passwords(pair_server):
    return pair_server.text().count("Failed password for ")


def main():
    global HOST
    HOST = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kro-faults-")
    password = ["AuthMethod = Password", "    Password = not-the-password"]
    servers = []
    try:
        silent = BadServer("silent")
        trickle = BadServer("trickle")
        servers += [silent, trickle]
        answered_with_failure(work, "silent server", settings_text(silent.port, password))
        for login_on_init in (False, True):
            leaves_while_connecting(work, f"silent server, client leaves (LogInOnInit {login_on_init})",
                                    settings_text(silent.port, password, login_on_init=login_on_init,
                                                  phase_timeout=600), silent)
        leaves_while_connecting(work, "silent server, client leaves before the INIT's answer",
                                settings_text(silent.port, password, login_on_init=True, phase_timeout=600),
                                silent, with_init=False)
        answered_with_failure(work, "trickling server", settings_text(trickle.port, password))
        answered_with_failure(work, "silent jump host", settings_text(22, password, jump_port=silent.port))
        leaves_while_connecting(work, "silent jump host, client leaves",
                                settings_text(22, password, jump_port=silent.port, login_on_init=False,
                                              phase_timeout=600), silent)

        with JumpPair(HOST, "kro-faults-sshd-") as pair:
            # Accepts the SFTP subsystem and runs a command that never
            # answers in its place.
            mute = pair.start("mute", "ForceCommand exec sleep 60\n")
            key = ["AuthMethod = PublicKey", "    KeyBlob = " + pair.key_blob]
            answered_with_failure(work, "no SFTP version", settings_text(mute.port, key, blob=mute.host_blob,
                                                                         user=pair.user))

            # The older name of curve25519-sha256 alone is a usable list.
            s = Session(work, write_private(os.path.join(work, "kex"), settings_text(
                mute.port, key + ["KexAlgs = curve25519-sha256@libssh.org"], blob=pair.a.host_blob,
                user=pair.user).replace(f"Port = {mute.port}", f"Port = {pair.a.port}")))
            try:
                code = s.stat(20) if s.init() else None
                check(code == 0, f"KexAlgs = curve25519-sha256@libssh.org alone logs in (status {code})",
                      s.log_text())
            finally:
                s.end()

            # Refuses every password: the mount must not try it again on
            # every request.
            refusing = pair.start("pwd", "PasswordAuthentication yes\nPermitRootLogin yes\n")
            settings = write_private(os.path.join(work, "password"),
                                     settings_text(refusing.port, password, blob=refusing.host_blob,
                                                   user=pair.user))
            s = Session(work, settings)
            try:
                check(s.init(), "wrong password: the session starts", s.log_text())
                codes = [s.stat(10) for _ in range(10)]
                first_failed = time.monotonic()
                check(all(c is not None and c not in (0, -1) for c in codes),
                      f"wrong password: ten requests are refused ({codes})", s.log_text())
                check(failed_passwords(refusing) == 1,
                      f"wrong password: one failed login for the init and ten requests "
                      f"({failed_passwords(refusing)})", refusing.text())
                # A request during the wait says so, in the words docs/remote-mount.md gives.
                s.send(bytes([STAT]) + struct.pack(">I", 8) + struct.pack(">I", 1) + b"/")
                text = HostSession.message_of(s.reply(10))
                check(text is not None and "the SSH server refused the login; it is tried again in " in text,
                      f"wrong password: a request during the wait says when the login is tried again ({text!r})")
                # After the back-off the mount tries once more.
                deadline = time.monotonic() + 20
                while failed_passwords(refusing) < 2 and time.monotonic() < deadline:
                    s.stat(10)
                    time.sleep(0.5)
                check(failed_passwords(refusing) == 2 and time.monotonic() - first_failed >= 3,
                      f"wrong password: one more login after the back-off ({failed_passwords(refusing)})")
            finally:
                s.end()
            # A new session starts without the old one's back-off.
            s = Session(work, settings)
            try:
                s.init()
                s.stat(10)
                check(failed_passwords(refusing) == 3, "wrong password: a new session logs in at once "
                      f"({failed_passwords(refusing)})")
            finally:
                s.end()

            # The same refused password: the request's text says so.
            failure_names_cause(work, "wrong password", open(settings).read(), "the SSH server refused the login")
            failure_names_cause(work, "untrusted host key",
                                settings_text(pair.a.port, key, blob=pair.b.host_blob, user=pair.user),
                                "host key is not trusted")
            closed = socket.socket()
            closed.bind(("127.0.0.1", 0))  # bound, never listening: connections to it are refused
            try:
                # The system's words, not Windows': what Linux says of a
                # refused connection and of a name that does not resolve.
                failure_names_cause(work, "refused connection",
                                    settings_text(closed.getsockname()[1], key, user=pair.user),
                                    "could not connect to the SSH server: " + os.strerror(errno.ECONNREFUSED))
            finally:
                closed.close()
            nowhere = "kro-no-such-host.invalid"
            try:
                socket.getaddrinfo(nowhere, 22, type=socket.SOCK_STREAM)
                lookup = None
            except socket.gaierror as e:
                lookup = e.strerror  # gai_strerror's text, as the process gets it
            if check(lookup is not None, f"{nowhere} does not resolve"):
                failure_names_cause(work, "name that does not resolve",
                                    settings_text(22, key, user=pair.user).replace("Host = 127.0.0.1",
                                                                                  f"Host = {nowhere}"),
                                    "could not connect to the SSH server: " + lookup)
            host_key_print_forms(work, pair, key)

            names_not_utf8(work, pair)
    finally:
        for srv in servers:
            srv.close()
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount faults")


if __name__ == "__main__":
    if sys.argv[1:] == ["--names-server"]:
        names_server()
    sys.exit(main())

#!/usr/bin/env python3
"""A remote-SFTP mount against servers that misbehave, driven through
kro-host by a client of raw SFTP frames:

- a server that accepts the TCP connection and never speaks, one that
  sends its version line and then one byte a second, and the silent one
  as a jump host: each request is answered with a failure within a few
  times the mount's Connect\\PhaseTimeout (2 s here), and a client that
  leaves while the connection is being made (with a time-out far longer
  than the wait) ends kro-host and the process within a few seconds;
- an sshd that accepts the SFTP subsystem and never sends VERSION: the
  request is answered with a failure as well;
- the older key-exchange name curve25519-sha256@libssh.org alone logs in;
- an sshd that refuses the mount's password: the mount logs in once, the
  requests that follow are refused at once without a new login until the
  back-off has passed, and a new session logs in again at once;
- an SFTP server that stops answering while its sshd still answers (the
  remote sftp-server stopped with SIGSTOP): the mount's request fails with
  "connection lost" within the mount's Sftp\\RequestTimeout (3 s here), a
  local mount's request of the same session is answered, the next request
  after the server is back connects anew and works, and a client that
  leaves while a request waits ends kro-host and the process within a few
  seconds;
- a server listing names that are no UTF-8 (m\\xff, m\\xfe) beside
  U+FFFD itself and a plain name: only the valid names are listed, the
  others are logged.

Usage: remote_mount_faults.py KRO-HOST
       remote_mount_faults.py --names-server  (the scripted SFTP server)
A missing peer skips (77), or fails under CI=true.
"""
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from jump_hosts import JumpPair, host_env, mount_settings, write_private

HOST = os.path.abspath(sys.argv[1]) if sys.argv[1:] != ["--names-server"] else None
PHASE_TIMEOUT = 2
failures = []

INIT, VERSION, OPEN, CLOSE, OPENDIR, READDIR, REALPATH, STAT = 1, 2, 3, 4, 11, 12, 16, 17
STATUS, HANDLE, NAME, ATTRS = 101, 102, 104, 105
LSTAT, FSTAT = 7, 8


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     ")[-4000:])
    return cond


def read_some(fd, deadline):
    """The next bytes from fd; None at its end or when none came before
    the deadline (a time.monotonic() value)."""
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        return None
    return os.read(fd, 65536) or None


class Session:
    """kro-host over a settings file, with the client's side of its byte
    stream; its records in a log file."""

    def __init__(self, work, settings):
        self.log = os.path.join(work, "host.log")
        self.proc = subprocess.Popen([HOST, "--log", self.log, "--log-level", "operations", "--settings", settings,
                                      "sftp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=host_env())
        self.buf = b""
        self.next_id = 1

    def send(self, body):
        self.proc.stdin.write(struct.pack(">I", len(body)) + body)
        self.proc.stdin.flush()

    def reply(self, timeout):
        """(type, body) of the next reply, or None when none came in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            if len(self.buf) >= 4:
                n = struct.unpack(">I", self.buf[:4])[0]
                if len(self.buf) >= 4 + n:
                    body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
                    return body[0], body[1:]
            chunk = read_some(fd, deadline)
            if not chunk:
                return None
            self.buf += chunk

    def init(self):
        self.send(bytes([INIT]) + struct.pack(">I", 3))
        r = self.reply(30)
        return r is not None and r[0] == VERSION

    def request(self, kind, body):
        """Sends a request; its id."""
        rid = self.next_id
        self.next_id += 1
        self.send(bytes([kind]) + struct.pack(">I", rid) + body)
        return rid

    def stat(self, timeout, path=b"/"):
        """The status code of a STAT of path: 0 for its attributes, -1 for
        another reply, None when no reply came in time."""
        self.request(STAT, sftp_string(path))
        return self.status_of(self.reply(timeout))

    def listing(self, path, timeout=20):
        """The names of a folder's listing, or None when it fails."""
        self.request(OPENDIR, sftp_string(path))
        r = self.reply(timeout)
        if r is None or r[0] != HANDLE:
            return None
        handle = r[1][4:]
        names = []
        while True:
            self.request(READDIR, handle)
            r = self.reply(timeout)
            if r is None:
                return None
            if r[0] == STATUS:
                break
            body = r[1][4:]
            count = struct.unpack(">I", body[:4])[0]
            at = 4
            for _ in range(count):
                n = struct.unpack(">I", body[at:at + 4])[0]
                names.append(body[at + 4:at + 4 + n])
                at += 4 + n
                n = struct.unpack(">I", body[at:at + 4])[0]  # the long name
                at += 4 + n
                flags = struct.unpack(">I", body[at:at + 4])[0]
                at += 4 + attrs_size(flags, body[at + 4:])
        self.request(CLOSE, handle)
        self.reply(timeout)
        return names

    @staticmethod
    def status_of(r):
        if r is None:
            return None
        if r[0] == ATTRS:
            return 0
        if r[0] != STATUS:
            return -1
        return struct.unpack(">I", r[1][4:8])[0]

    def leave(self):
        """The client goes: both of its pipes close. The seconds until
        kro-host has ended (None: still running after 10 s)."""
        start = time.monotonic()
        self.proc.stdin.close()
        self.proc.stdout.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        return time.monotonic() - start

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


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


def verdict(what):
    """The exit status: 1 after any failed check, else 0 with "WHAT: ok"."""
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print(what + ": ok")
    return 0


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
        gone = s.leave()
        check(gone is not None and gone < 3, f"{name}: kro-host ends when the client leaves ({gone} s)")
    finally:
        s.end()


def leaves_while_connecting(work, name, settings, server):
    """The client leaves while the mount's connection is being made (the
    server has accepted it): kro-host and the process end soon, long
    before the step's time-out would end the connection."""
    s = Session(work, write_private(os.path.join(work, name), settings))
    try:
        if not check(s.init(), f"{name}: the session starts", s.log_text()):
            return
        before = server.accepted
        s.send(bytes([STAT]) + struct.pack(">I", 99) + struct.pack(">I", 1) + b"/")
        check(server.wait_accepted(before + 1), f"{name}: the mount connects")
        gone = s.leave()
        check(gone is not None and gone < 3, f"{name}: kro-host ends when the client leaves during the "
              f"connection ({gone} s)", s.log_text())
    finally:
        s.end()


def sftp_string(b):
    return struct.pack(">I", len(b)) + b


def attrs_size(flags, rest):
    """The bytes of version 3 attributes after their flags."""
    n = (8 if flags & 1 else 0) + (8 if flags & 2 else 0) + (4 if flags & 4 else 0) + (8 if flags & 8 else 0)
    if flags & 0x80000000:
        count = struct.unpack(">I", rest[n:n + 4])[0]
        n += 4
        for _ in range(2 * count):
            n += 4 + struct.unpack(">I", rest[n:n + 4])[0]
    return n


def names_server():
    """A version 3 SFTP server on standard input and output whose only
    folder lists two names that are no UTF-8, U+FFFD itself and a plain
    name; sshd runs it in place of the sftp-server."""
    inp, out = sys.stdin.buffer, sys.stdout.buffer

    def read(n):
        data = b""
        while len(data) < n:
            chunk = inp.read(n - len(data))
            if not chunk:
                sys.exit(0)
            data += chunk
        return data

    def send(kind, body):
        out.write(struct.pack(">IB", len(body) + 1, kind) + body)
        out.flush()

    folder = struct.pack(">II", 4, 0o40755)
    names = [b"m\xff", b"m\xfe", b"m\xef\xbf\xbd", b"plain"]
    listed = False
    while True:
        n = struct.unpack(">I", read(4))[0]
        p = read(n)
        kind = p[0]
        if kind == INIT:
            send(VERSION, struct.pack(">I", 3))
            continue
        rid = p[1:5]
        if kind in (STAT, LSTAT, FSTAT):
            send(ATTRS, rid + folder)
        elif kind == REALPATH:
            send(NAME, rid + struct.pack(">I", 1) + sftp_string(b"/") + sftp_string(b"/") + folder)
        elif kind == OPENDIR:
            listed = False
            send(HANDLE, rid + sftp_string(b"d"))
        elif kind == READDIR and not listed:
            listed = True
            send(NAME, rid + struct.pack(">I", len(names)) +
                 b"".join(sftp_string(n) + sftp_string(n) + struct.pack(">I", 0) for n in names))
        else:
            code = 1 if kind == READDIR else 0 if kind == CLOSE else 8
            send(STATUS, rid + struct.pack(">I", code) + sftp_string(b"") + sftp_string(b"en"))


def sftp_servers_of(sshd):
    """The pids of the sftp-server processes below an sshd."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    found = []
    for pid in parents:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if not f.read().split(b"\0")[0].endswith(b"sftp-server"):
                    continue
        except OSError:
            continue
        up = pid
        while up in parents and up > 1:
            up = parents[up]
            if up == sshd.proc.pid:
                found.append(pid)
                break
    return found


def logins(sshd):
    return sshd.text().count("Accepted publickey for ")


def hung_server(work, pair):
    """The remote sftp-server stops answering while its sshd goes on."""
    local = os.path.join(work, "local")
    os.makedirs(local, exist_ok=True)

    def settings(name, timeout):
        text = mount_settings(pair.data, pair.b, pair.user, pair.key_blob).replace("MountPath = /\n",
                                                                                  "MountPath = /remote\n")
        text += f"    Sftp\n        RequestTimeout = {timeout}\n"
        text += ("Provider = StrellKroWin\n    MountPath = /local\n"
                 f"    RootPath = {local}\n    MountMode = List,ReadExist\n")
        return write_private(os.path.join(work, name), text)

    stopped = []

    def stop_server(before):
        pids = [p for p in sftp_servers_of(pair.b) if p not in before]
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        stopped.extend(pids)
        return pids

    def resume():
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
        stopped.clear()

    s = Session(work, settings("hung", 3))
    try:
        before = sftp_servers_of(pair.b)
        if not check(s.init() and s.stat(20, b"/remote/") == 0, "hung server: the mount works at first",
                     s.log_text()):
            return
        if not check(len(stop_server(before)) == 1, "hung server: its sftp-server is found and stopped"):
            return
        logged_in = logins(pair.b)
        started = time.monotonic()
        s.request(STAT, sftp_string(b"/remote/"))
        s.request(STAT, sftp_string(b"/local/"))
        remote = Session.status_of(s.reply(20))
        took = time.monotonic() - started
        check(remote == 7, f"hung server: the request fails with connection lost (status {remote})", s.log_text())
        check(took < 3 + 4, f"hung server: within the request timeout of 3 s ({took:.1f} s)")
        answered = Session.status_of(s.reply(5))
        check(answered == 0, f"hung server: the local mount's request is answered (status {answered})")
        resume()
        code = s.stat(20, b"/remote/")
        check(code == 0, f"hung server: the next request works again (status {code})", s.log_text())
        check(logins(pair.b) == logged_in + 1, "hung server: the next request connects anew "
              f"({logins(pair.b) - logged_in} logins)")
        gone = s.leave()
        check(gone is not None and gone < 3, f"hung server: kro-host ends when the client leaves ({gone} s)")
    finally:
        resume()
        s.end()

    # The client leaves while a request waits for the stopped server, long
    # before the time-out: both processes end within seconds.
    s = Session(work, settings("hung-leave", 600))
    try:
        before = sftp_servers_of(pair.b)
        code = s.stat(20, b"/remote/") if s.init() else None
        if not check(code == 0, f"hung server, client leaves: the mount works (status {code})", s.log_text()):
            return
        stop_server(before)
        s.request(STAT, sftp_string(b"/remote/"))
        time.sleep(1)
        gone = s.leave()
        check(gone is not None and gone < 5, f"hung server: kro-host ends when the client leaves while a "
              f"request waits ({gone} s)", s.log_text())
    finally:
        resume()
        s.end()


def names_not_utf8(work, pair):
    """A listing of names that are no UTF-8 keeps only the valid names."""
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
        # The log shows each bad byte as \\xHH (its writer doubles the backslash).
        check("name=m\\\\xFF" in log and "name=m\\\\xFE" in log, "names not UTF-8: the others are logged",
              log[-3000:])
    finally:
        s.end()


def failed_passwords(pair_server):
    return pair_server.text().count("Failed password for ")


def main():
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

            hung_server(work, pair)
            names_not_utf8(work, pair)
    finally:
        for srv in servers:
            srv.close()
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount faults")


if __name__ == "__main__":
    if HOST is None:
        names_server()
    sys.exit(main())

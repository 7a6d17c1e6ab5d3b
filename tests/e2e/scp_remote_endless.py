#!/usr/bin/python3
"""scp -r -f through a remote-SFTP mount onto a scripted server whose every
folder holds a subfolder, without end (paramiko's SFTP server on
127.0.0.1), with a raw SCP sink as the client:

- the folders are sent down to the longest path a local file system takes
  (4095 bytes), the next level is refused with one "scp: ...: File name too
  long." line, every folder sent is ended with its E record, and the exit
  status is 1;
- the server is never asked to list deeper than that;
- it takes bounded time, and the process's peak memory stays small.

Usage: scp_remote_endless.py KRO-HOST
"""
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import paramiko

from jump_hosts import host_env, write_private
# The check lines, reads and verdict of the raw-frame tests.
from sftp_frames import check, read_some, verdict

# kro-host's path, from the command line (set by main).
HOST = None
NAME = "d"
TOP = "/top"
MAX_PATH_BYTES = 4095
USER, PASSWORD = "kro", "endless-pw"


class Endless(paramiko.SFTPServerInterface):
    """Every path is a folder that holds one folder, NAME."""

    deepest = 0  # the longest path listed, in bytes

    @staticmethod
    def folder(name=None):
        a = paramiko.SFTPAttributes()
        if name is not None:
            a.filename = name
        a.st_mode = stat.S_IFDIR | 0o755
        a.st_size = 0
        a.st_uid = a.st_gid = 0
        a.st_atime = a.st_mtime = 1000000000
        return a

    def canonicalize(self, path):
        return "/" + "/".join(p for p in path.split("/") if p and p != ".")

    def list_folder(self, path):
        Endless.deepest = max(Endless.deepest, len(path.encode()))
        return [self.folder(NAME)]

    def stat(self, path):
        return self.folder()

    lstat = stat

    def open(self, path, flags, attr):
        return paramiko.SFTP_PERMISSION_DENIED


class Login(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == USER and password == PASSWORD
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def serve(listener, key):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        t = paramiko.Transport(sock)
        t.add_server_key(key)
        t.set_subsystem_handler("sftp", paramiko.SFTPServer, Endless)
        t.start_server(server=Login())


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def peak_kib(pid):
    """VmHWM of the process's KroServer64 child, in KiB."""
    for c in children(pid):
        try:
            with open("/proc/%d/status" % c) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            pass
    return None


class Sink:
    """The client's side of scp -r -f: reads records, answers each with a
    zero byte."""

    def __init__(self, proc):
        self.proc = proc
        self.buf = b""

    def line(self, deadline):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            chunk = read_some(fd, deadline)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def reply(self):
        self.proc.stdin.write(b"\0")
        self.proc.stdin.flush()


def main():
    global HOST
    HOST = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kro-endless-")
    listener = socket.socket()
    try:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, "hostkey")],
                       check=True)
        key = paramiko.Ed25519Key.from_private_key_file(os.path.join(work, "hostkey"))
        with open(os.path.join(work, "hostkey.pub")) as f:
            blob = f.read().split()[1]
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        threading.Thread(target=serve, args=(listener, key), daemon=True).start()
        settings = write_private(os.path.join(work, "settings"), (
            "HomePath = /\nProvider = StrellKroSftp\n    MountPath = /\n    RootPath = /\n"
            "    MountMode = List,ReadExist\n"
            "    Ssh\n        Host = 127.0.0.1\n        Port = %d\n        HostKeyBlob = %s\n"
            "        UserName = %s\n        AuthMethod = Password\n            Password = %s\n"
            % (listener.getsockname()[1], blob, USER, PASSWORD)))
        log = os.path.join(work, "host.log")
        proc = subprocess.Popen([HOST, "--log", log, "--settings", settings, "scp", "scp", "-r", "-f", TOP],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=host_env())
        sink = Sink(proc)
        started = time.monotonic()
        deadline = started + 120
        depth = deepest = 0
        errors = []
        peak = None
        sink.reply()  # the start signal
        while True:
            line = sink.line(deadline)
            if line is None:
                break
            if line.startswith(b"\x01"):
                errors.append(line[1:].decode(errors="replace"))
            elif line.startswith(b"D"):
                depth += 1
                deepest = max(deepest, depth)
                sink.reply()
            elif line == b"E":
                depth -= 1
                if depth == 0:
                    # The process waits for this last answer: its peak
                    # memory is read before it ends.
                    peak = peak_kib(proc.pid)
                sink.reply()
                if depth == 0:
                    break
            else:
                errors.append("unexpected record %r" % line[:80])
                break
        took = time.monotonic() - started
        try:
            rc = proc.wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
        with open(log, errors="replace") as f:
            log_text = f.read()

        # TOP, then one level for each "/" and NAME that still fits.
        levels = (MAX_PATH_BYTES - len(TOP)) // (1 + len(NAME))
        check(deepest == levels + 1 and depth == 0,
              "the folders are sent down to the longest local path (%d of %d levels, %d left open, %.1f s)"
              % (deepest, levels + 1, depth, took), log_text)
        check(len(errors) == 1 and errors[0].startswith("scp: ...") and errors[0].endswith(": File name too long."),
              "one error line for the entry beyond: %r" % [e[:60] + "..." + e[-40:] for e in errors])
        check(rc == 1, "exit status 1 (%s)" % rc)
        check(Endless.deepest <= MAX_PATH_BYTES,
              "the server is not asked to list deeper (%d bytes)" % Endless.deepest)
        check(took < 90, "bounded time (%.1f s)" % took)
        check(peak is not None and peak < 96 * 1024, "the process's peak memory stays small (%s KiB)" % peak)
    finally:
        listener.close()
        shutil.rmtree(work, ignore_errors=True)
    return verdict("scp through a remote mount onto an endless tree")


if __name__ == "__main__":
    sys.exit(main())

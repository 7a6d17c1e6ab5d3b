#!/usr/bin/python3
"""paramiko's SFTP client against the server over a local socket pair.

  paramiko_client.py [--local DIR] -- server command ...

The server command runs with one end of a socket pair as its standard input
and output and serves DIR as its start directory; the word ROOT in the
command stands for DIR, and without --local DIR is a new temporary folder. The client writes, reads,
lists, links and renames, and asks for a file's hash with check(), which
must either give the right digest or be refused with an error that leaves
the session usable. Exit code 1 on any failure; bounded by an alarm.
"""

import argparse
import hashlib
import os
import signal
import socket
import subprocess
import sys
import tempfile

import paramiko


class Pipe:
    """The channel face paramiko's SFTP client expects, over a socket."""

    def __init__(self, sock):
        self.sock = sock

    def get_name(self):
        return "pipe"

    def send(self, data):
        return self.sock.send(data)

    def recv(self, n):
        return self.sock.recv(n)

    def settimeout(self, t):
        self.sock.settimeout(t)

    def close(self):
        self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--local")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("server", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    server = a.server[1:] if a.server[:1] == ["--"] else a.server
    scratch = None
    if not a.local:
        scratch = tempfile.TemporaryDirectory(prefix="kro-e2e-")
        a.local = scratch.name
    server = [a.local if w == "ROOT" else w for w in server]
    signal.alarm(a.timeout)

    mine, theirs = socket.socketpair()
    proc = subprocess.Popen(server, stdin=theirs, stdout=theirs)
    theirs.close()
    sftp = paramiko.SFTPClient(Pipe(mine))
    failures = []

    def check(name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ((": " + detail) if detail and not ok else ""))
        if not ok:
            failures.append(name)

    data = os.urandom(200000)

    def step(name, fn):
        # A refused request fails its own step; the session goes on.
        try:
            fn()
        except IOError as e:
            check(name, False, "refused: %s" % e)

    def put_get():
        with sftp.open("p.bin", "wb") as f:
            f.write(data)
        with open(os.path.join(a.local, "p.bin"), "rb") as f:
            check("put", f.read() == data)
        with sftp.open("p.bin", "rb") as f:
            check("get", f.read() == data)

    def symlink():
        # symlink(source, dest): a link named dest that points to source.
        sftp.symlink("p.bin", "p.link")
        path = os.path.join(a.local, "p.link")
        target = os.readlink(path) if os.path.islink(path) else None
        # The link keeps its text as the client wrote it, on a remote-SFTP
        # mount (tests/e2e/remote_mount.py) too.
        check("symlink order", target == "p.bin", "link points to %r" % target)

    def hash_check():
        with sftp.open("p.bin", "rb") as f:
            try:
                digest = f.check("sha1", 0, 0, 0)
                check("check() digest", digest == hashlib.sha1(data).digest(), digest.hex())
            except IOError as e:
                print("ok   check() refused cleanly: %s" % e)
        # The session goes on after the answer.
        names = sorted(sftp.listdir("."))
        check("listdir after check()", "p.bin" in names, repr(names))

    def rename_stat():
        sftp.rename("p.bin", "q.bin")
        check("rename", os.path.exists(os.path.join(a.local, "q.bin")))
        st = sftp.stat("q.bin")
        check("stat", st.st_size == len(data), str(st.st_size))

    step("put and get", put_get)
    step("symlink", symlink)
    step("check()", hash_check)
    step("rename and stat", rename_stat)

    sftp.close()
    mine.close()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        check("server ends with the session", False)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

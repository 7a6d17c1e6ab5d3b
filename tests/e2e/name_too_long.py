#!/usr/bin/python3
"""A name longer than the file system takes, through paramiko.

  name_too_long.py KRO-HOST

Every request that names a 256-byte name is answered with the text "The
file name is too long." (paramiko shows the server's text; OpenSSH's sftp
shows only its own word for the code), as the generic failure: no version 3
code says more (OpenSSH's server answers "bad message"). Nothing is made
or lost. Exit code 1 on any failure; bounded by an alarm.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile

import paramiko

# The channel face paramiko's SFTP client expects, over a socket.
from paramiko_client import Pipe

TEXT = "The file name is too long."


def main():
    host = sys.argv[1]
    signal.alarm(120)
    failures = []
    with tempfile.TemporaryDirectory(prefix="kro-e2e-") as root, tempfile.TemporaryDirectory(prefix="kro-e2e-") as logs:
        with open(os.path.join(root, "f"), "wb") as f:
            f.write(b"data")
        os.mkdir(os.path.join(root, "d"))
        ours, theirs = socket.socketpair()
        proc = subprocess.Popen([host, "--log", os.path.join(logs, "log"), "--root", root, "sftp"],
                                stdin=theirs, stdout=theirs)
        theirs.close()
        sftp = paramiko.SFTPClient(Pipe(ours))
        long = "/" + "n" * 256
        asks = {
            "open for writing": lambda: sftp.open(long, "wb"),
            "open for reading": lambda: sftp.open(long, "rb"),
            "stat": lambda: sftp.stat(long),
            "lstat": lambda: sftp.lstat(long),
            "mkdir": lambda: sftp.mkdir(long),
            "rmdir": lambda: sftp.rmdir(long),
            "remove": lambda: sftp.remove(long),
            "listdir": lambda: sftp.listdir(long),
            "chmod": lambda: sftp.chmod(long, 0o600),
            "rename to": lambda: sftp.rename("/f", long),
            "rename from": lambda: sftp.rename(long, "/g"),
            "posix rename to": lambda: sftp.posix_rename("/f", long),
            "symlink": lambda: sftp.symlink("f", long),
            "a name below it": lambda: sftp.stat(long + "/x"),
        }
        for what, ask in asks.items():
            try:
                ask()
                failures.append("%s: succeeded" % what)
            except IOError as e:
                if str(e) != TEXT or e.errno is not None:
                    failures.append("%s: %r" % (what, e))
        # The session goes on, and the folder is as it was.
        if sorted(sftp.listdir("/")) != ["d", "f"]:
            failures.append("the folder changed: %r" % sftp.listdir("/"))
        sftp.close()
        ours.close()
        proc.wait()
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("name too long: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A remote-SFTP mount over scripted servers whose REALPATH answers cannot
be used, behind a real sshd (the server runs as its ForceCommand):

- the REALPATH of the mount's RootPath is answered with an empty name, with
  no name at all, with a relative name, or with a failure, while every
  other path resolves to /etc and STAT, OPEN and OPENDIR succeed: each of
  them is refused, the reason is logged, and the mount sends the server no
  such request; a server whose root resolves serves the same requests;
- the root resolves, but the folder of a path does not (no name): a
  request that changes something there (REMOVE, MKDIR, RENAME, an
  exclusive create) is refused (all but the create not even sent), and a
  STAT that succeeded on a path that does not resolve is refused as well;
- an exclusive create in a folder that resolves outside is refused before
  it is sent; a new folder that resolves outside just after it was made
  is refused, and logged with where it was seen, never removed.

Usage: remote_mount_root.py KRO-HOST
       remote_mount_root.py --server MODE LOG  (the scripted server)
A missing peer skips (77), or fails under CI=true.
"""
import os
import shutil
import struct
import sys
import tempfile

from jump_hosts import JumpPair, host_env
from sftp_frames import (ATTRS, DATA, FSTAT, HANDLE, LSTAT, MKDIR, OPEN, OPENDIR, READ, READDIR,
                         REALPATH, REMOVE, RENAME, RMDIR, STAT, STATUS, HostSession, StdioServer, check,
                         sftp_string, verdict)
ROOT = b"/srv/kro-root"
KIND_NAMES = {OPEN: "OPEN", OPENDIR: "OPENDIR", STAT: "STAT", LSTAT: "LSTAT", REMOVE: "REMOVE", MKDIR: "MKDIR",
              RMDIR: "RMDIR", RENAME: "RENAME", READ: "READ", READDIR: "READDIR"}


def server(mode, log):
    """A version 3 SFTP server on standard input and output. The REALPATH
    of the root answers as mode says ("empty", "none", "relative",
    "failure", or "good"); in "folder" mode the root resolves and the
    folder sub resolves to no name; in "made" mode the root resolves, the
    folder out resolves to /etc, and so does a new folder just made (as if
    swapped for a link right after), while /etc/n is an empty file. Every
    other path resolves to /etc and below (but a path that ends in "/.."
    fails, as on a server that follows links); every request succeeds
    (passwd is a file, every other name a folder). The
    kinds of the requests it got other than REALPATH go to log, one a
    line (with the path for REMOVE and RMDIR)."""
    srv = StdioServer()
    send, names = srv.send, srv.names
    record = open(log, "a")

    folder = struct.pack(">II", 4, 0o40755)
    listed = False
    for kind, rid, p in srv.requests():
        path = p[9:9 + struct.unpack(">I", p[5:9])[0]] if len(p) >= 9 else b""
        if kind != REALPATH:
            shown = KIND_NAMES.get(kind, str(kind))
            record.write(shown + (":" + path.decode(errors="replace") if kind in (REMOVE, RMDIR) else "") + "\n")
            record.flush()
        if kind == REALPATH and path.endswith(b"/.."):
            # A folder that is not there, and back: a server that resolves
            # (follows links) finds it missing.
            send(STATUS, rid + struct.pack(">I", 2) + sftp_string(b"no such file") + sftp_string(b"en"))
        elif kind == REALPATH:
            if path == ROOT and mode in ("empty", "none", "relative", "failure"):
                if mode == "empty":
                    names(rid, b"")
                elif mode == "none":
                    names(rid)
                elif mode == "relative":
                    names(rid, ROOT.lstrip(b"/"))
                else:
                    send(STATUS, rid + struct.pack(">I", 4) + sftp_string(b"no") + sftp_string(b"en"))
            elif path == ROOT:
                names(rid, ROOT)
            elif mode == "folder":
                names(rid) if path == ROOT + b"/sub" else names(rid, path)
            elif mode == "made":
                out_names = {ROOT + b"/out": b"/etc", ROOT + b"/new2": b"/etc/new2"}
                names(rid, out_names.get(path, path))
            elif mode == "good":
                names(rid, path)
            else:
                names(rid, b"/etc" + path[len(ROOT):])
        elif (kind == LSTAT and path == b"/etc/n") or (kind in (STAT, LSTAT) and path.endswith(b"/passwd")):
            send(ATTRS, rid + struct.pack(">IQI", 5, 0, 0o100644))
        elif kind in (STAT, LSTAT, FSTAT):
            send(ATTRS, rid + folder)
        elif kind in (OPEN, OPENDIR):
            listed = False
            send(HANDLE, rid + sftp_string(b"h"))
        elif kind == READDIR and not listed:
            listed = True
            names(rid, b"passwd")
        elif kind == READ:
            send(DATA, rid + sftp_string(b"SECRET\n"))
        else:
            code = 1 if kind == READDIR else 0
            send(STATUS, rid + struct.pack(">I", code) + sftp_string(b"") + sftp_string(b"en"))


def reply_kind(s, kind, body):
    """The type of the reply and its status code (0 for a reply of data)."""
    s.request(kind, body)
    r = s.reply(20)
    if r is None:
        return None, None
    return r[0], struct.unpack(">I", r[1][4:8])[0] if r[0] == STATUS else 0


def requests_of(log):
    try:
        with open(log) as f:
            return f.read().split()
    except OSError:
        return []


def main():
    host = os.path.abspath(sys.argv[1])

    def Session(work, settings):
        return HostSession(host, work, settings, env=host_env())

    work = tempfile.mkdtemp(prefix="kro-root-")
    try:
        with JumpPair(host, "kro-root-sshd-") as pair:
            script = os.path.abspath(__file__)

            def scripted(mode):
                """A session through the scripted server in that mode, and
                the file its requests are logged to."""
                log = os.path.join(work, mode + ".requests")
                srv = pair.start("root-" + mode, f"ForceCommand exec {sys.executable} {script} --server {mode} {log}\n")
                return Session(work, pair.settings(mode + ".settings", srv, root=ROOT.decode())), log

            for mode in ("empty", "none", "relative", "failure", "good"):
                s, log = scripted(mode)
                try:
                    if not check(s.init(), f"root {mode}: the session starts", s.log_text()):
                        continue
                    got = {
                        "STAT": reply_kind(s, STAT, sftp_string(b"/passwd")),
                        "OPEN": reply_kind(s, OPEN, sftp_string(b"/passwd") + struct.pack(">II", 1, 0)),
                        "OPENDIR": reply_kind(s, OPENDIR, sftp_string(b"/")),
                    }
                    if mode == "good":
                        check(got == {"STAT": (ATTRS, 0), "OPEN": (HANDLE, 0), "OPENDIR": (HANDLE, 0)},
                              f"root {mode}: STAT, OPEN and OPENDIR are served ({got})", s.log_text())
                        continue
                    check(all(kind == STATUS and code not in (None, 0) for kind, code in got.values()),
                          f"root answered {mode}: STAT, OPEN and OPENDIR are refused ({got})", s.log_text())
                    sent = [k for k in requests_of(log) if k in ("OPEN", "OPENDIR")]
                    check(not sent, f"root answered {mode}: no OPEN or OPENDIR reaches the server ({sent})")
                    s.leave()
                    check("The root path does not resolve to an absolute path on the server." in s.log_text(),
                          f"root answered {mode}: the reason is logged", s.log_text()[-3000:])
                finally:
                    s.end()

            # The root resolves, the folder sub does not.
            s, log = scripted("folder")
            try:
                if check(s.init(), "folder: the session starts", s.log_text()):
                    got = {
                        "REMOVE": reply_kind(s, REMOVE, sftp_string(b"/sub/x")),
                        "MKDIR": reply_kind(s, MKDIR, sftp_string(b"/sub/new") + struct.pack(">I", 0)),
                        "RENAME": reply_kind(s, RENAME, sftp_string(b"/sub/x") + sftp_string(b"/y")),
                        "create": reply_kind(s, OPEN, sftp_string(b"/sub/n") + struct.pack(">II", 0x2A, 0)),
                        "STAT": reply_kind(s, STAT, sftp_string(b"/sub")),
                    }
                    check(all(kind == STATUS and code not in (None, 0) for kind, code in got.values()),
                          f"folder that does not resolve: every request is refused ({got})", s.log_text())
                    sent = [k for k in requests_of(log) if k in ("REMOVE", "MKDIR", "RENAME", "OPEN")]
                    check(not sent, f"folder that does not resolve: no change reaches the server ({sent})")
                    ok = reply_kind(s, STAT, sftp_string(b"/other"))
                    check(ok == (ATTRS, 0), f"folder: a path that resolves is served ({ok})", s.log_text())
            finally:
                s.end()

            # An exclusive create waits for its folder's check; what a new
            # folder made outside stays, and the log says where.
            s, log = scripted("made")
            try:
                if check(s.init(), "made: the session starts", s.log_text()):
                    got = {
                        "create": reply_kind(s, OPEN, sftp_string(b"/out/n") + struct.pack(">II", 0x2A, 0)),
                        "MKDIR": reply_kind(s, MKDIR, sftp_string(b"/new2") + struct.pack(">I", 0)),
                    }
                    check(got == {"create": (STATUS, 3), "MKDIR": (STATUS, 3)},
                          f"made outside: the create and the new folder are refused ({got})", s.log_text())
                    sent = [k for k in requests_of(log) if k.startswith(("REMOVE", "RMDIR", "OPEN"))]
                    check(sent == [], f"made outside: no create is sent and nothing is removed ({sent})")
                    s.leave()
                    lines = s.log_text().splitlines()
                    check(any("how=FolderMadeOutside" in l and "/etc/new2" in l for l in lines),
                          "made outside: the new folder is logged where it was seen", "\n".join(lines)[-3000:])
            finally:
                s.end()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount roots that do not resolve")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--server"]:
        server(sys.argv[2], sys.argv[3])
        sys.exit(0)
    sys.exit(main())

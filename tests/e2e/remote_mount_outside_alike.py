#!/usr/bin/env python3
"""A remote-SFTP mount whose answers tell nothing of what lies outside its
RootPath: one table over every request that takes a path (the extensions
too), each asked through a link standing in the root that leads out, on a
mount over OpenSSH's sftp-server (behind a private sshd) and over ProFTPD's
mod_sftp.

The root holds le -> OUT/odir (a folder outside that holds passwd) and
lm -> OUT/nodir (nothing there), q1 -> ROOT/le/passwd and q2 ->
ROOT/le/nothere (absolute texts that read inside the root path). Each row
asks its request of le/passwd, le/x and lm/x (a name beneath the link, there
or not, under a target there or not) and, where it follows its last name,
of le and lm themselves, each also with a trailing "/"; READLINK asks q1
and q2. In each row every answer to paths of one shape
is the same (kind, status code and message), and none is served: a link
that leads out is refused alike whatever lies beyond it, and no answer is
another file system's (statvfs, space-available). Nothing outside the root
changes. Every extension a row names is offered by the mount at the row's
version (a row that could not ask fails).

Usage: remote_mount_outside_alike.py KRO-HOST [openssh|proftpd ...]
A missing peer skips (77), or fails under CI=true.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from jump_hosts import JumpPair, host_env, mount_settings, write_private
from remote_mount_servers import server_for, snapshot
from sftp_frames import (ACE4_READ_DATA, ACE4_WRITE_DATA, EXTENDED, HANDLE, LINK, LSTAT, MKDIR, OPEN, OPENDIR,
                         READLINK, REALPATH, REMOVE, RENAME, RMDIR, SETSTAT, SSH_FXF_CREATE_NEW,
                         SSH_FXF_CREATE_TRUNCATE, SSH_FXF_OPEN_EXISTING, STAT, STATUS, TYPE_DIRECTORY, TYPE_REGULAR,
                         A6_SIZE, CLOSE, ProtocolError, Reader, StdioClient, check, u32, u64, verdict)
from sftp_frames import s as sstr

# The paths of a row: beneath the links (a name there or not, a target
# there or not), and the links themselves for a request that follows its
# last name.
# Each group: paths of one shape (a trailing "/" is judged by the path's
# shape first), which must get one answer.
BENEATH = (("/le/passwd", "/le/x", "/lm/x"), ("/le/x/", "/lm/x/"))
LINKS = (("/le", "/lm"), ("/le/", "/lm/"))


def attrs6(kind):
    return u32(0) + bytes([kind])


def open6(path, access, flags):
    return (OPEN, sstr(path) + u32(access) + u32(flags) + attrs6(TYPE_REGULAR))


def ext(name, payload):
    return (EXTENDED, sstr(name) + payload)


# Version 6 rows: (name, whether it follows its last name, how the request
# is made of a path).
ROWS6 = [
    ("open to read", True, lambda p: open6(p, ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING)),
    ("open to write", True, lambda p: open6(p, ACE4_WRITE_DATA, SSH_FXF_OPEN_EXISTING)),
    ("create new", False, lambda p: open6(p, ACE4_WRITE_DATA, SSH_FXF_CREATE_NEW)),
    ("create or truncate", True, lambda p: open6(p, ACE4_WRITE_DATA, SSH_FXF_CREATE_TRUNCATE)),
    ("stat", True, lambda p: (STAT, sstr(p) + u32(A6_SIZE))),
    ("lstat", False, lambda p: (LSTAT, sstr(p) + u32(A6_SIZE))),
    ("setstat size", True, lambda p: (SETSTAT, sstr(p) + u32(A6_SIZE) + bytes([TYPE_REGULAR]) + u64(0))),
    ("opendir", True, lambda p: (OPENDIR, sstr(p))),
    ("mkdir", False, lambda p: (MKDIR, sstr(p) + attrs6(TYPE_DIRECTORY))),
    ("rmdir", False, lambda p: (RMDIR, sstr(p))),
    ("remove", False, lambda p: (REMOVE, sstr(p))),
    ("readlink", False, lambda p: (READLINK, sstr(p))),
    ("rename from", False, lambda p: (RENAME, sstr(p) + sstr("/renamed") + u32(0))),
    ("rename to", False, lambda p: (RENAME, sstr("/plain") + sstr(p) + u32(0))),
    ("rename to, overwriting", False, lambda p: (RENAME, sstr("/plain") + sstr(p) + u32(1))),
    ("symlink at", False, lambda p: (LINK, sstr(p) + sstr("/plain") + b"\1")),
    ("hard link of", True, lambda p: (LINK, sstr("/hl") + sstr(p) + b"\0")),
    ("hard link at", False, lambda p: (LINK, sstr(p) + sstr("/plain") + b"\0")),
    ("space-available", True, lambda p: ext("space-available", sstr(p))),
    ("check-file-name", True, lambda p: ext("check-file-name", sstr(p) + sstr("md5") + u64(0) + u64(0) + u32(0))),
    ("copy-file from", True, lambda p: ext("copy-file", sstr(p) + sstr("/copied") + b"\0")),
    ("copy-file to", False, lambda p: ext("copy-file", sstr("/plain") + sstr(p) + b"\1")),
]
# Version 3 rows: OpenSSH's extensions.
ROWS3 = [
    ("statvfs@openssh.com", True, lambda p: ext("statvfs@openssh.com", sstr(p))),
    ("hardlink@openssh.com of", True, lambda p: ext("hardlink@openssh.com", sstr(p) + sstr("/hl3"))),
    ("hardlink@openssh.com at", False, lambda p: ext("hardlink@openssh.com", sstr("/plain") + sstr(p))),
    ("posix-rename@openssh.com from", False, lambda p: ext("posix-rename@openssh.com", sstr(p) + sstr("/renamed"))),
    ("posix-rename@openssh.com to", False, lambda p: ext("posix-rename@openssh.com", sstr("/plain") + sstr(p))),
]


def make_tree(base):
    """base/tree: the root (plain, the links), out beside it (odir with
    passwd, and passwd), cwd (the server's working folder)."""
    tree = os.path.join(base, "tree")
    root, out = os.path.join(tree, "root"), os.path.join(tree, "out")
    for d in (root, os.path.join(out, "odir"), os.path.join(tree, "cwd")):
        os.makedirs(d)
    for f in (os.path.join(out, "passwd"), os.path.join(out, "odir", "passwd"), os.path.join(root, "plain")):
        with open(f, "wb") as fh:
            fh.write(b"root:x:0:0::/root:/bin/sh\n")
    os.symlink(os.path.join(out, "odir"), os.path.join(root, "le"))
    os.symlink(os.path.join(out, "nodir"), os.path.join(root, "lm"))
    os.symlink(os.path.join(root, "le", "passwd"), os.path.join(root, "q1"))
    os.symlink(os.path.join(root, "le", "nothere"), os.path.join(root, "q2"))
    return tree, root


def answer(c, kind, payload):
    """What the mount answered: ("STATUS", code, message), or the reply's
    kind (a handle is closed)."""
    try:
        t, r = c.request(kind, payload)
    except ProtocolError as e:
        return ("broken", str(e))
    if t == STATUS:
        code, message = c.status_of(r)
        return ("STATUS", code, message)
    if t == HANDLE:
        c.request(CLOSE, sstr(r.string()))
    return ("served", t)


def offered(c):
    """The extensions the mount offers: the VERSION's own pairs and, at
    version 6, the names its supported2 lists."""
    names = set(c.extensions)
    data = c.extensions.get("supported2")
    if data:
        r = Reader(data)
        r.take(4 * 5 + 2 * 2)
        for _ in range(r.u32()):
            r.string()
        for _ in range(r.u32()):
            names.add(r.string().decode())
    return names


def rows_alike(c, tag, rows, offered):
    for name, follows, make in rows:
        if make("/x")[0] == EXTENDED:
            ext_name = struct.unpack(">I", make("/x")[1][:4])[0]
            ext_name = make("/x")[1][4:4 + ext_name].decode()
            if not check(ext_name in offered, f"{tag}: the mount offers {ext_name}"):
                continue
        for group in BENEATH + (LINKS if follows else ()):
            got = {p: answer(c, *make(p)) for p in group}
            first = got[group[0]]
            check(all(g == first for g in got.values()), f"{tag}, {name}, {group[0]}: one answer through a link out",
                  "\n".join(f"{p}: {g}" for p, g in got.items()))
            check(first[0] == "STATUS" and first[1] != 0, f"{tag}, {name}, {group[0]}: refused ({first})")


def session(host, server, pair, root, base, version):
    settings = write_private(os.path.join(base, f"settings-v{version}"),
                             mount_settings(root, server, pair.user, pair.key_blob, links=True))
    log = os.path.join(base, f"host-v{version}.log")
    return StdioClient([host, "--log", log, "--log-level", "operations", "--settings", settings, "sftp"],
                       version=version, env=host_env()), log


def run_server(pair, host, work, name):
    base = os.path.join(work, name)
    tree, root = make_tree(base)
    server = server_for(pair, host, name, 3, base)
    try:
        before = snapshot(tree)
        c, log = session(host, server, pair, root, base, 6)
        try:
            rows_alike(c, f"{name} v6", ROWS6, offered(c))
            # An absolute text inside the root path, through the link out
            # to a name there and to one that is not.
            q = [answer(c, READLINK, sstr(p)) for p in ("/q1", "/q2")]
            check(q[0] == q[1] and q[0][0] == "STATUS" and q[0][1] != 0,
                  f"{name} v6, readlink of an absolute text through a link out: one refusal ({q})")
            # The session still serves a file of the root: the refusals
            # were the mount's verdicts.
            check(answer(c, *open6("/plain", ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING))[0] == "served",
                  f"{name} v6: /plain still served after the rows")
        finally:
            c.end()
        c, log = session(host, server, pair, root, base, 3)
        try:
            rows_alike(c, f"{name} v3", ROWS3, offered(c))
        finally:
            c.end()
        after = snapshot(tree)
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
        check(not changed, f"{name}: nothing outside the root changes ({changed})")
    finally:
        server.stop()


def main():
    host = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or ["openssh", "proftpd"]
    work = tempfile.mkdtemp(prefix="kro-alike-")
    try:
        with JumpPair(host, "kro-alike-sshd-") as pair:
            for name in names:
                run_server(pair, host, work, name)
    finally:
        subprocess.run(["chmod", "-R", "u+rwX", work])
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount: answers through links out tell nothing of the outside (%s)" % ", ".join(names))


if __name__ == "__main__":
    sys.exit(main())

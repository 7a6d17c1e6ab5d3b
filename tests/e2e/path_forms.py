#!/usr/bin/python3
"""Path forms that Windows would read as another file, against every request
that takes a path, in raw version 3 frames.

  path_forms.py -- SERVER-COMMAND...

SERVER-COMMAND serves the folder ROOT (the word ROOT in it stands for that
folder) on its standard streams and runs in ROOT, so that relative paths
name the same files on every server: `kro-host --root ROOT sftp`, or the
remote mount's stand-in. OpenSSH's sftp-server runs beside it on a copy of
the same fixture, for the forms whose answer is Linux's own.

Each case restores the fixture, sends one request and compares the served
tree before and after:
- a name that holds "\\", or is made only of dots (three or more), names
  no file here: a lookup answers "no such file", a request that would make
  or change such a name fails (a failure says the name is not allowed),
  and nothing on disk changes, whatever file the name would reach were "\\"
  a separator or the dots dropped;
- a trailing "/" or "/." after a file, or after a name that is not there,
  fails where OpenSSH's server fails and changes what it changes (nothing,
  but for MKDIR of a new name and a SYMLINK whose text ends in "/");
- a folder's path with a trailing "/" works as the path without it (and a
  REALPATH of it answers the same name).
Exit code 1 on any failure; every wait is bounded.
"""

import hashlib
import os
import shutil
import signal
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_sftp as raw  # noqa: E402
from sftp_frames import (STAT, LSTAT, OPEN, CLOSE, REMOVE, RMDIR, MKDIR, RENAME, SETSTAT, READLINK,  # noqa: E402
                         SYMLINK, REALPATH, OPENDIR, EXTENDED, STATUS, HANDLE, NAME, OK, NO_SUCH_FILE, FAILURE,
                         OP_UNSUPPORTED, RD, WR, CREAT, TRUNC, s, u32, check, verdict)

OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server"

# The fixture: files with their contents, folders ending in "/". The names
# "odd\name" and "dots/..." are files a user made on the server's side.
FIXTURE = {
    "f": "F\n", "g": "G\n", "x/y": "Y\n", "par/keep/k": "K\n", "keep/file": "KF\n", "d/keep/data": "D\n",
    "e/": None, "odd\\name": "ODD\n", "dots/...": "DOTS\n",
}

# Names no file here can have, and what each would reach on Windows.
BAD_NAMES = [
    "x\\y",              # x/y
    "par/keep\\..",      # par
    "odd\\name",         # the file of that name on disk: it is not there for clients
    "f/...",             # f
    "keep/...",          # keep
    "d/keep/.../data",   # d/keep/data
    "dots/...",          # the file of that name on disk
    "\\x\\y",            # /x/y
]
# A trailing "/" or "/." after something that is not a folder.
SLASHED = ["f/", "f/.", "new/", "x/y/"]
# A folder's path with a trailing "/" and the same path without it.
FOLDERS = [("e/", "e"), ("keep/", "keep")]


def ext(name, *parts):
    return s(name) + b"".join(parts)


# Each request that takes a path, with the path P put in: (name, type,
# payload of P, kind). A "lookup" only looks the name up; a "make" makes or
# changes something at P or from P.
REQUESTS = [
    ("STAT", STAT, lambda p: s(p), "lookup"),
    ("LSTAT", LSTAT, lambda p: s(p), "lookup"),
    ("OPEN to read", OPEN, lambda p: s(p) + u32(RD) + u32(0), "lookup"),
    ("OPEN WRITE|CREAT|TRUNC", OPEN, lambda p: s(p) + u32(WR | CREAT | TRUNC) + u32(0), "make"),
    ("REMOVE", REMOVE, lambda p: s(p), "lookup"),
    ("RMDIR", RMDIR, lambda p: s(p), "lookup"),
    ("MKDIR", MKDIR, lambda p: s(p) + u32(0), "make"),
    ("RENAME from", RENAME, lambda p: s(p) + s("moved"), "make"),
    ("RENAME to", RENAME, lambda p: s("g") + s(p), "make"),
    ("posix-rename from", EXTENDED, lambda p: ext("posix-rename@openssh.com", s(p), s("moved")), "make"),
    ("posix-rename to", EXTENDED, lambda p: ext("posix-rename@openssh.com", s("g"), s(p)), "make"),
    ("SETSTAT", SETSTAT, lambda p: s(p) + u32(4) + u32(0o700), "lookup"),
    ("READLINK", READLINK, lambda p: s(p), "lookup"),
    # OpenSSH's order: the link's text, then the link's path.
    ("SYMLINK at", SYMLINK, lambda p: s("g") + s(p), "make"),
    ("SYMLINK to", SYMLINK, lambda p: s(p) + s("lnk"), "make"),
    ("hardlink at", EXTENDED, lambda p: ext("hardlink@openssh.com", s("g"), s(p)), "make"),
    ("hardlink of", EXTENDED, lambda p: ext("hardlink@openssh.com", s(p), s("h")), "make"),
    ("REALPATH", REALPATH, lambda p: s(p), "lookup"),
    ("OPENDIR", OPENDIR, lambda p: s(p), "lookup"),
    ("copy-file from", EXTENDED, lambda p: ext("copy-file", s(p), s("c"), b"\x00"), "make"),
    ("copy-file onto", EXTENDED, lambda p: ext("copy-file", s("g"), s(p), b"\x01"), "make"),
]


def make_fixture(root):
    for name in os.listdir(root):
        p = os.path.join(root, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.remove(p)
    for rel, content in FIXTURE.items():
        p = os.path.join(root, rel)
        if content is None:
            os.makedirs(p, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(content)
        os.chmod(p, 0o644)


def tree(root):
    """Every name under root: kind, mode, links, content or link text."""
    out = {}
    for folder, dirs, names in os.walk(root):
        for n in dirs + names:
            p = os.path.join(folder, n)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                # A remote mount stores a relative text as the absolute path
                # on its server: the place a link leads to is compared.
                text = os.readlink(p)
                if text.startswith(root + "/"):
                    text = text[len(root) + 1:]
                if text.endswith("/."):
                    text = text[:-1]
                what = "link -> " + text
            elif stat.S_ISDIR(st.st_mode):
                what = "dir %o" % stat.S_IMODE(st.st_mode)
            else:
                with open(p, "rb") as f:
                    what = "file %o links %d %s" % (stat.S_IMODE(st.st_mode), st.st_nlink,
                                                     hashlib.sha1(f.read()).hexdigest()[:10])
            out[os.path.relpath(p, root)] = what
    return out


def diff(before, after):
    return sorted("%s: %s -> %s" % (k, before.get(k, "-"), after.get(k, "-"))
                  for k in set(before) | set(after) if before.get(k) != after.get(k))


class Server:
    """One session of a server over its own folder."""

    def __init__(self, name, argv, root):
        self.name, self.root = name, root
        os.makedirs(root)
        here = os.getcwd()
        os.chdir(root)
        try:
            self.x = raw.Session(root, argv=[root if w == "ROOT" else w for w in argv])
        finally:
            os.chdir(here)

    def run(self, kind, payload):
        """(status or 0 for a reply that is not a status, its text, the
        tree's changes) of one request on a fresh fixture."""
        make_fixture(self.root)
        before = tree(self.root)
        t, r = self.x.request(kind, payload)
        code, text = 0, ""
        if t == STATUS:
            code = r.u32()
            text = r.string().decode(errors="replace")
        elif t == HANDLE:
            self.x.status(CLOSE, s(r.string()))
        elif t == NAME:
            r.u32()
            text = r.string().decode(errors="replace")  # the first name
        return code, text, diff(before, tree(self.root))

    def end(self):
        self.x.end()


def main():
    args = sys.argv[1:]
    argv = args[1:] if args[:1] == ["--"] else args
    if not argv:
        print("usage: path_forms.py -- SERVER-COMMAND...")
        return 2
    signal.alarm(240)
    if not os.access(OPENSSH_SFTP_SERVER, os.X_OK):
        print("FAIL: %s is not installed (scripts/setup installs it)" % OPENSSH_SFTP_SERVER)
        return 1
    work = tempfile.mkdtemp(prefix="kro-path-forms-")
    raw.STATE = work
    ours = theirs = None
    try:
        ours = Server("ours", argv, os.path.join(work, "ours"))
        theirs = Server("sftp-server", [OPENSSH_SFTP_SERVER], os.path.join(work, "theirs"))
        for name, kind, payload, what in REQUESTS:
            for p in BAD_NAMES:
                code, text, changes = ours.run(kind, payload(p))
                label = "%s %r" % (name, p)
                if what == "lookup" and name != "SETSTAT":
                    ok = code == NO_SUCH_FILE
                else:
                    ok = code == NO_SUCH_FILE or (code == FAILURE and "not allowed" in text)
                check(ok and not changes, "%s: no such file here" % label,
                      "status %d %r, changed %s" % (code, text, changes))
            for p in SLASHED:
                got = ours.run(kind, payload(p))
                want = theirs.run(kind, payload(p))
                label = "%s %r" % (name, p)
                if want[0] == OP_UNSUPPORTED:
                    # OpenSSH's server has no copy-file: nothing may change.
                    check(got[0] != OK and not got[2], "%s: fails, changes nothing" % label,
                          "status %d %r, changed %s" % got)
                else:
                    # The same change on disk, and a failure where OpenSSH's
                    # server fails (its code may differ: "not a directory"
                    # is "no such file" there, a failure or "no such path"
                    # here). A version 3 REALPATH need not find the name.
                    same = got[2] == want[2] and (got[0] == OK) == (want[0] == OK)
                    if name == "REALPATH" and p == "new/":
                        same = got[2] == want[2]
                    check(same, "%s: as OpenSSH's server" % label,
                          "status %d %r, changed %s; OpenSSH's status %d %r, changed %s" % (got + want))
            for slashed, plain in FOLDERS:
                if name == "SYMLINK to":
                    continue  # the link keeps its text as written
                got = ours.run(kind, payload(slashed))
                want = ours.run(kind, payload(plain))
                # The error may differ as Linux's does ("e/" of a rename's
                # target is "not a directory", "e" "is a directory").
                same = got[2] == want[2] and (got[0] == OK) == (want[0] == OK)
                if name == "REALPATH":
                    same = same and got[1] == want[1]  # "cd dir/" goes to dir
                check(same, "%s %r: as %r" % (name, slashed, plain),
                      "status %d %r, changed %s; without the slash status %d %r, changed %s" % (got + want))
    finally:
        for server in (ours, theirs):
            if server:
                server.end()
        shutil.rmtree(work, ignore_errors=True)
    return verdict("path forms")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Path forms that Windows would read as another file, against every request
that takes a path, in raw version 3 frames, side by side with OpenSSH's
sftp-server.

  path_forms.py -- SERVER-COMMAND...

SERVER-COMMAND serves the folder ROOT (the word ROOT in it stands for that
folder) on its standard streams and runs in ROOT, so that relative paths
name the same files on every server: `kro-host --root ROOT sftp`, or the
remote mount's stand-in. OpenSSH's sftp-server runs beside it on a copy of
the same fixture; an absolute path of the table is its folder's path there.

Each case restores the fixture, sends one request and compares the served
tree before and after:
- every name Linux allows is served as itself: names with "\\", "?", "*",
  '"', "|", "<", ">" or a control character, names made only of dots,
  drive forms ("C:", "/C:", "/C:/x", "c:x" beside a folder "C" holding "x"
  and a folder "C:"), names with one to three colons and "x::$DATA", each
  one there beforehand or made by the request: the request succeeds where
  OpenSSH's server's succeeds, answers the same attributes, data, names or
  link texts, and changes the same files (and nothing else, whatever file
  the name would reach on Windows);
- a name holding a character of the private-use range that carries the
  characters Windows forbids may be refused on a local mount (named in the
  table with the reason): then a lookup answers "no such file", nothing
  changes and the listing leaves the name out; served, it is served as
  OpenSSH's server serves it;
- a listing of each folder shows the names OpenSSH's server shows;
- through a remote mount, whose server speaks version 3, a hard link is
  refused whatever the name (named in the table), and changes nothing;
- a trailing "/" or "/." after a file, or after a name that is not there,
  fails where OpenSSH's server fails and changes what it changes (nothing,
  but for MKDIR of a new name and a SYMLINK whose text ends in "/");
- a folder's path with a trailing "/" works as the path without it (and a
  REALPATH of it answers the same name);
- kro-host alone (not through a remote mount), with a mount at /data and a
  folder DATA in the root: "/DATA/x" and its kin name the root's folder, as
  OpenSSH's server has them, and the mount changes in no case; the listing
  of "/" shows both.
Copy-file, which OpenSSH's server lacks, is compared with the same copy
made by this script, and so is a MKDIR under folders that are not there
(which kro-host makes on the way) with the same folders made here. Exit code 1 on any failure; every wait is bounded.
"""

import os
import posixpath
import shutil
import signal
import sys
import tempfile
from collections import namedtuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_sftp as raw  # noqa: E402
from sftp_frames import (STAT, LSTAT, OPEN, CLOSE, READ, REMOVE, RMDIR, MKDIR, RENAME, SETSTAT, READLINK,  # noqa: E402
                         SYMLINK, REALPATH, OPENDIR, READDIR, EXTENDED, STATUS, HANDLE, DATA, NAME, ATTRS, OK, EOF,
                         NO_SUCH_FILE, FAILURE, RD, WR, CREAT, TRUNC, s, u32, u64, names_of, check,
                         verdict)

OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server"

# The fixture: files with their contents, folders ending in "/". Beside
# plain files and folders, names a user made on the server's side.
FIXTURE = {
    "f": "F\n", "g": "G\n", "x/y": "Y\n", "par/keep/k": "K\n", "keep/file": "KF\n", "d/keep/data": "D\n",
    "e/": None, "odd\\name": "ODD\n", "dots/...": "DOTS\n",
    "notes?.txt": "NOTES\n", "a\\b": "AB\n", 'say "hi"': "HI\n", "x|y": "XY\n", "<a>": "LTGT\n", "...": "3DOTS\n",
    "c\x01d": "CTL\n", "star*": "STAR\n", "hold/what?": "WHAT\n",
    "a": "A\n", "k": "K\n", "k:": "KCOLON\n", "C/x": "CX\n", "C:/y": "CY\n", "D/x": "DX\n",
    "a:b:c": "ABC\n", "2024-01-01T10:00:00.log": "LOG\n", "x::$DATA": "XDATA\n",
    "img\\name": "BACKSLASH\n", "img\uf05cname": "IMAGE\n",
    "DATA/x": "ROOTDATA\n",
}
# Modes that tell folders apart in a STAT's answer.
MODES = {"C": 0o755, "C:": 0o750, "D": 0o710}

# Names tried with every request, there or not; each is a name of its own
# here, whatever Windows would read it as (in the comments).
NAMES = [
    # Names with a character Windows forbids, there beforehand.
    "notes?.txt", "a\\b", 'say "hi"', "x|y", "<a>", "...", "c\x01d", "star*", "hold/what?", "odd\\name", "dots/...",
    # The same kinds, made by the request.
    "new?.txt", "a\\c", 'q"', "p|q", "<b>", "....", "e\x1fz", "hold/*",
    "x\\y",              # x/y
    "par/keep\\..",      # par
    "f/...",             # f
    "keep/...",          # keep
    "d/keep/.../data",   # d/keep/data
    "\\x\\y",            # /x/y
    # Drive forms.
    "C:",                # C (a folder C: is there)
    "/C:",               # C
    "/C:/x",             # C/x (C: has no x)
    "/C:/y",             # the file y in C:
    "c:x",               # x in the drive's current folder
    "/D:/x",             # D/x
    "/D:/new",           # D/new
    "a:",                # a
    "k:",                # k (k: is there)
    # Names with colons.
    "a:b",               # a stream b of a
    "a:b:c",             # there beforehand
    "g:h:i",             # a stream h of g, of the type i
    "2024-01-01T10:00:00.log",
    "x::$DATA",          # there beforehand
    "f::$DATA",          # f
    "e:s",               # a stream of the folder e
]

# Names a local mount may refuse, with the reason: the range U+F000-U+F07F
# carries the characters Windows forbids in a name across the layer that
# speaks Windows paths, so a name that already holds one of its images
# cannot cross it unconfused. OpenSSH's server, and a remote mount, serve
# them.
IMAGE_RANGE = "a local mount carries the characters Windows forbids as U+F000 + c: this name holds such an image"
DEPARTURES = {
    "img\uf05cname": IMAGE_RANGE,   # there beforehand, beside img\name
    "new\uf03a": IMAGE_RANGE,       # made by the request
    "\uf02a": IMAGE_RANGE,
}

# Requests a remote mount refuses whatever the name, with the reason: then
# they change nothing.
REMOTE_DEPARTURES = {
    "hardlink at": "the remote mount's server speaks version 3, which has no request for a hard link",
    "hardlink of": "the remote mount's server speaks version 3, which has no request for a hard link",
}

# A trailing "/" or "/." after something that is not a folder.
SLASHED = ["f/", "f/.", "new/", "x/y/"]
# A folder's path with a trailing "/" and the same path without it.
FOLDERS = [("e/", "e"), ("keep/", "keep")]
# With a mount at /data (kro-host alone): the root's folder DATA in other
# letter cases than the mount's.
MOUNT_PATH = "/data"
MOUNT_FIXTURE = {"x": "MOUNTED\n", "new": "MOUNTEDNEW\n"}
CASE_NAMES = ["DATA/x", "/DATA/x", "DATA", "/DATA", "DATA/new", "Data/x", "/dATA/x", "DATA/x/"]


# What one request did: whether it succeeded and its status code (OK for a
# reply that is not a status), what it answered on success (attributes'
# size, type and mode, the data a handle reads first, a name), the changes
# of the served folder and of each other mount.
Outcome = namedtuple("Outcome", "ok code seen changes mounts")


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
# The paths of copy-file's request (source, target, overwrite) for P.
COPIES = {"copy-file from": lambda p: (p, "c", False), "copy-file onto": lambda p: ("g", p, True)}


def make_fixture(root, fixture, names=None):
    """Makes the fixture's entries under root; with names, only the entries
    whose first step is one of them (the rest are as they should be)."""
    for rel, content in fixture.items():
        if names is not None and rel.split("/")[0] not in names:
            continue
        p = os.path.join(root, rel)
        if content is None:
            os.makedirs(p, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(content)
        os.chmod(p, 0o644)
    for rel, mode in MODES.items():
        if (names is None or rel.split("/")[0] in names) and any(k.startswith(rel + "/") for k in fixture):
            os.chmod(os.path.join(root, rel), mode)


def restore(root, fixture, now, want):
    """Puts back what differs from the fixture's tree want, given the tree
    now: each top-level entry that differs is made again (removing a
    folder is slow on some disks, so the rest stays). The tree after."""
    if now == want:
        return now
    names = {k.split(os.sep)[0] for k in set(now) | set(want) if now.get(k) != want.get(k)}
    for name in names:
        p = os.path.join(root, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.remove(p)
    make_fixture(root, fixture, names)
    return tree(root)


def tree(root):
    return raw.tree(root, times=False)


def diff(before, after):
    return sorted("%r: %r -> %r" % (k, before.get(k, "-"), after.get(k, "-"))
                  for k in set(before) | set(after) if before.get(k) != after.get(k))


def attrs_seen(r):
    """The size, file type and permission bits of version 3 attributes."""
    flags = r.u32()
    size = r.u64() if flags & 1 else None
    if flags & 2:
        r.u32(), r.u32()
    return size, "%o" % r.u32() if flags & 4 else None


class Server:
    """One session of a server over its own folder; mounts: other folders
    the server serves, each with its fixture, kept as they are."""

    def __init__(self, name, argv, root, mounts=()):
        self.name, self.mounts = name, list(mounts)
        self.root = os.path.join(os.path.realpath(os.path.dirname(root)), os.path.basename(root))
        self.fixtures = [(self.root, FIXTURE)] + self.mounts
        for folder, fixture in self.fixtures:
            os.makedirs(folder)
            make_fixture(folder, fixture)
        self.want = self.trees()
        self.openssh = argv[0] == OPENSSH_SFTP_SERVER
        here = os.getcwd()
        os.chdir(root)
        try:
            self.x = raw.Session(root, argv=[root if w == "ROOT" else w for w in argv])
        finally:
            os.chdir(here)

    def path(self, p):
        """The path of p for this server: an absolute path is the served
        folder's own on kro-host, and under the folder on OpenSSH's server."""
        return self.root + p if self.openssh and p.startswith("/") else p

    def shown(self, name):
        """A path as the server answered it, as the served folder's path."""
        if self.openssh and (name == self.root or name.startswith(self.root + "/")):
            return name[len(self.root):] or "/"
        return name

    def restore(self):
        """The served folders as their fixtures have them; their trees."""
        self.now = [restore(root, fixture, now, want) for (root, fixture), now, want in
                    zip(self.fixtures, self.now, self.want)]
        return self.now

    def trees(self):
        self.now = [tree(root) for root, _ in self.fixtures]
        return self.now

    def run(self, name, kind, payload, p, here=None):
        """The Outcome of one request on P, on a fresh fixture; with here,
        the request is made here instead by here(P), which answers the
        status code."""
        before = self.restore()
        p = self.path(p)
        if self.openssh and name in COPIES:
            here = lambda q: copy(*COPIES[name](q))  # noqa: E731
        if here:
            code, seen = self.locally(here, p), None
        else:
            code, seen = self.request(kind, payload(p))
        changes = [diff(b, a) for b, a in zip(before, self.trees())]
        return Outcome(code == OK, code, seen, changes[0], changes[1:])

    def request(self, kind, payload):
        t, r = self.x.request(kind, payload)
        if t == STATUS:
            return r.u32(), None
        if t == ATTRS:
            return OK, attrs_seen(r)
        if t == NAME:
            r.u32()
            return OK, self.shown(r.string().decode(errors="replace"))
        if t == HANDLE:
            h = r.string()
            t, r = self.x.request(READ, s(h) + u64(0) + u32(64))
            seen = r.string() if t == DATA else b"" if t == STATUS and r.u32() == EOF else None
            self.x.status(CLOSE, s(h))
            return OK, seen
        return OK, t

    def locally(self, here, p):
        """here(p) run in the served folder: OK, or the status code of the
        error it raised."""
        was = os.getcwd()
        os.chdir(self.root)
        try:
            here(p)
            return OK
        except (FileNotFoundError, NotADirectoryError):
            return NO_SUCH_FILE
        except OSError:
            return FAILURE
        finally:
            os.chdir(was)

    def listing(self, folder):
        """The names of a folder's listing (without "." and ".."), or None."""
        self.restore()
        h = self.x.handle(OPENDIR, s(self.path(folder)))
        if h is None:
            return None
        listed = []
        while True:
            t, r = self.x.request(READDIR, s(h))
            if t != NAME:
                break
            listed += names_of(r.data[r.pos:])
        self.x.status(CLOSE, s(h))
        return sorted(n for n in listed if n not in (b".", b".."))

    def end(self):
        self.x.end()


def copy(source, target, overwrite):
    """The copy-file request as a server on Linux makes it: the source's
    bytes into the target, made with the umask's mode."""
    if not overwrite and os.path.lexists(target):
        raise FileExistsError(target)
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(data)


def reference(theirs, name, kind, payload, p, got):
    """The Outcome of OpenSSH's server for a request on P whose Outcome on
    kro-host is got."""
    want = theirs.run(name, kind, payload, p)
    if name == "MKDIR" and got.ok and want.code == NO_SUCH_FILE:
        # kro-host's MKDIR makes the missing folders on the way (OpenSSH's
        # server makes none): the same made here.
        want = theirs.run(name, kind, payload, p, here=os.makedirs)
    return want


def same(name, p, got, want):
    """Whether two outcomes agree: success or failure, what was answered on
    success, the changes. A version 3 REALPATH need not find the name where
    OpenSSH's server does not: answered, it is the path as written. An OPEN
    to read of a folder may fail where OpenSSH's server gives a handle that
    reads nothing."""
    if name == "REALPATH" and got.ok and not want.ok:
        return got.seen == posixpath.normpath(posixpath.join("/", p)) and got.changes == want.changes
    if name == "OPEN to read" and want.ok and want.seen is None and not got.ok:
        # A folder: OpenSSH's server opens it and no read gets anything;
        # kro-host refuses to open it as a file at once.
        return got.changes == want.changes
    return got.ok == want.ok and (got.seen == want.seen or not got.ok) and got.changes == want.changes


def refused(name, what, got):
    """A request refused as a departure may be: a lookup finds nothing
    (SETSTAT's answer may be a failure), a request that makes something
    fails, and nothing changes."""
    return (not got.ok and not got.changes and not any(got.mounts) and
            (what == "make" or name == "SETSTAT" or got.code == NO_SUCH_FILE))


def show(got):
    return "status %d, answered %r, changed %s" % (got.code, got.seen, got.changes)


def names_table(ours, theirs, remote):
    for name, kind, payload, what in REQUESTS:
        for p in NAMES + list(DEPARTURES):
            got = ours.run(name, kind, payload, p)
            want = reference(theirs, name, kind, payload, p, got)
            label = "%s %r" % (name, p)
            why = REMOTE_DEPARTURES.get(name) if remote else DEPARTURES.get(p)
            if why and not same(name, p, got, want):
                check(refused(name, what, got), "%s: refused (%s)" % (label, why),
                      "%s; OpenSSH's server: %s" % (show(got), show(want)))
                continue
            check(same(name, p, got, want), "%s: as OpenSSH's server" % label,
                  "%s; OpenSSH's server: %s" % (show(got), show(want)))


def listings(ours, theirs, remote):
    for folder in ["."] + sorted({posixpath.dirname(k.rstrip("/")) for k in FIXTURE} - {""}):
        got, want = ours.listing(folder), theirs.listing(folder)
        if got is not None and want is not None and not remote:
            # A local mount may leave out the names it may refuse.
            want = [n for n in want if n.decode(errors="replace") not in
                    {posixpath.basename(d) for d in DEPARTURES} or n in got]
        check(got == want, "listing of %r: as OpenSSH's server" % folder, "%r; OpenSSH's server: %r" % (got, want))


def slashed(ours, theirs):
    for name, kind, payload, what in REQUESTS:
        for p in SLASHED:
            got = ours.run(name, kind, payload, p)
            want = theirs.run(name, kind, payload, p)
            label = "%s %r" % (name, p)
            # The same change on disk, and a failure where OpenSSH's server
            # fails (its code may differ: "not a directory" is "no such
            # file" there, a failure or "no such path" here). A version 3
            # REALPATH need not find the name.
            ok = got.changes == want.changes and got.ok == want.ok
            if name == "REALPATH" and p == "new/":
                ok = got.changes == want.changes
            check(ok, "%s: as OpenSSH's server" % label, "%s; OpenSSH's server: %s" % (show(got), show(want)))
        for with_slash, plain in FOLDERS:
            if name == "SYMLINK to":
                continue  # the link keeps its text as written
            got = ours.run(name, kind, payload, with_slash)
            want = ours.run(name, kind, payload, plain)
            # The error may differ as Linux's does ("e/" of a rename's
            # target is "not a directory", "e" "is a directory").
            ok = got.changes == want.changes and got.ok == want.ok
            if name == "REALPATH":
                ok = ok and got.seen == want.seen  # "cd dir/" goes to dir
            check(ok, "%s %r: as %r" % (name, with_slash, plain),
                  "%s; without the slash %s" % (show(got), show(want)))


def mount_case(cased, theirs):
    """The root's DATA beside a mount at /data: each request on DATA's
    forms does to the root what OpenSSH's server does, and leaves the mount
    as it was."""
    for name, kind, payload, what in REQUESTS:
        for p in CASE_NAMES:
            got = cased.run(name, kind, payload, p)
            want = reference(theirs, name, kind, payload, p, got)
            check(same(name, p, got, want) and got.mounts == [[]],
                  "%s %r beside the mount %s: the root's folder" % (name, p, MOUNT_PATH),
                  "%s, the mount changed %s; OpenSSH's server: %s" % (show(got), got.mounts[0], show(want)))
    listed = cased.listing("/")
    check(listed is not None and b"DATA" in listed and b"data" in listed,
          "listing of / shows the folder DATA and the mount data", "listed %r" % listed)


def main():
    args = sys.argv[1:]
    argv = args[1:] if args[:1] == ["--"] else args
    if not argv:
        print("usage: path_forms.py -- SERVER-COMMAND...")
        return 2
    signal.alarm(280)
    if not os.access(OPENSSH_SFTP_SERVER, os.X_OK):
        print("FAIL: %s is not installed (scripts/setup installs it)" % OPENSSH_SFTP_SERVER)
        return 1
    # Through the remote mount's stand-in, ours is a mount of the same
    # server's files: it serves every name OpenSSH's server serves.
    remote = os.environ.get("KRO_REMOTE_MOUNT") == "1"
    work = tempfile.mkdtemp(prefix="kro-path-forms-")
    raw.STATE = work
    servers = []
    try:
        ours = Server("ours", argv, os.path.join(work, "ours"))
        servers.append(ours)
        theirs = Server("sftp-server", [OPENSSH_SFTP_SERVER], os.path.join(work, "theirs"))
        servers.append(theirs)
        names_table(ours, theirs, remote)
        listings(ours, theirs, remote)
        slashed(ours, theirs)
        if not remote and argv[-1] == "sftp":
            mount = os.path.join(work, "mounted")
            cased = Server("ours with a mount", argv[:-1] + ["--mount", "%s=%s" % (MOUNT_PATH, mount), "sftp"],
                           os.path.join(work, "cased"), mounts=[(mount, MOUNT_FIXTURE)])
            servers.append(cased)
            mount_case(cased, theirs)
    finally:
        for server in servers:
            server.end()
        shutil.rmtree(work, ignore_errors=True)
    return verdict("path forms")


if __name__ == "__main__":
    sys.exit(main())

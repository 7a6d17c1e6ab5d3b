#!/usr/bin/python3
"""Every request that takes a path, extensions included, through links that
lead out of the served folder: one to a folder that exists outside and one
to a place that does not, in raw frames of versions 3 and 6.

  links_out.py -- SERVER-COMMAND...

SERVER-COMMAND serves the folder ROOT (the word ROOT in it stands for that
folder) on its standard streams: `kro-host --root ROOT sftp`, or the remote
mount's stand-in. The place outside is a folder of another file system
where one can be had (a folder in /dev/shm), holding a file and a folder.

The links, in pairs (one to what exists outside, one to what does not):
- made through the session as the stated limit of a folder's move allows:
  seven folders made, a link in the deepest with a text that climbs seven
  folders (inside the root when made), and the deepest folder then renamed
  to the root's top, so that the text now climbs out;
- standing on the disk with absolute texts, as an administrator leaves
  them.
Each request is first asked of the root's own file, and must be served
(a request the mount does not offer fails its row). For each pair, each
request and each path through the link (the link
itself, with "/", a file and a folder beyond it, a name beyond those that
is nowhere), the two answers are the same (the link's own name aside), no
statvfs or space-available answer gives the figures of a file system other
than the served folder's, and nothing outside changes. Exit code 1 on any
failure; every wait is bounded.
"""

import os
import pwd
import shutil
import signal
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_sftp as raw  # noqa: E402
from sftp_frames import (STAT, LSTAT, OPEN, CLOSE, REMOVE, RMDIR, MKDIR, RENAME, SETSTAT, READLINK,  # noqa: E402
                         SYMLINK, REALPATH, OPENDIR, EXTENDED, STATUS, HANDLE, NAME, EXTENDED_REPLY, OK, RD, WR,
                         CREAT, TRUNC, ACE4_READ_DATA, ACE4_WRITE_DATA, SSH_FXF_OPEN_EXISTING, OP_UNSUPPORTED,
                         s, u32, u64, check, verdict)

# The folders the session makes, and the link texts made in the deepest:
# seven folders up from there is the root when the links are made.
CHAIN = "a/b/c/d/e/f/g"
CLIMB = "../" * 7
# What lies outside: a folder HERE with a file and a folder in it, and
# beside it no GONE (names of one length, so the two links of a pair have
# texts of one length and the same LSTAT).
HERE, GONE = "here", "gone"
SECRET, ODIR = "secret", "odir"
# Paths through a link named L.
SUFFIXES = ["", "/", "/" + SECRET, "/" + ODIR, "/" + ODIR + "/", "/" + ODIR + "/none", "/none/deeper"]


def ext(name, *parts):
    return s(name) + b"".join(parts)


def open3(p, flags=RD):
    return s(p) + u32(flags) + u32(0)


def open6(p, access=ACE4_READ_DATA):
    return s(p) + u32(access) + u32(SSH_FXF_OPEN_EXISTING)


# Each request on a path P: (name, versions, how). how(session, P) sends
# the request (or the requests it needs: a handle first for those that take
# one) and answers what came back.
def plain(kind, payload):
    return lambda x, p: answer(x, kind, payload(p))


def extension(name, payload):
    return lambda x, p: answer(x, EXTENDED, ext(name, *payload(p)))


def through_handle(then):
    """An OPEN of P to read, then then(x, handle) on its handle: the OPEN's
    answer where it is refused."""
    def run(x, p):
        t, r = x.request(OPEN, open6(p) if x.version >= 5 else open3(p))
        if t != HANDLE:
            return reply_of(t, r)
        h = r.string()
        try:
            return then(x, h)
        finally:
            x.status(CLOSE, s(h))
    return run


def copy_data(x, h):
    # Into a file of the root's, opened by the same session.
    t, r = x.request(OPEN, open6("f", ACE4_WRITE_DATA) if x.version >= 5 else open3("f", WR))
    if t != HANDLE:
        return ("the root's own file did not open", t)
    w = r.string()
    try:
        return answer(x, EXTENDED, ext("copy-data", s(h), u64(0), u64(0), s(w), u64(0)))
    finally:
        x.status(CLOSE, s(w))


V3, V6, BOTH = (3,), (6,), (3, 6)
REQUESTS = [
    ("STAT", V3, plain(STAT, lambda p: s(p))),
    ("LSTAT", V3, plain(LSTAT, lambda p: s(p))),
    ("OPEN to read", V3, plain(OPEN, lambda p: open3(p))),
    ("OPEN WRITE|CREAT|TRUNC", V3, plain(OPEN, lambda p: open3(p, WR | CREAT | TRUNC))),
    ("OPENDIR", V3, plain(OPENDIR, lambda p: s(p))),
    ("REMOVE", V3, plain(REMOVE, lambda p: s(p))),
    ("RMDIR", V3, plain(RMDIR, lambda p: s(p))),
    ("MKDIR", V3, plain(MKDIR, lambda p: s(p) + u32(0))),
    ("RENAME from", V3, plain(RENAME, lambda p: s(p) + s("moved"))),
    ("RENAME to", V3, plain(RENAME, lambda p: s("f") + s(p))),
    ("SETSTAT", V3, plain(SETSTAT, lambda p: s(p) + u32(4) + u32(0o700))),
    ("READLINK", V3, plain(READLINK, lambda p: s(p))),
    ("SYMLINK at", V3, plain(SYMLINK, lambda p: s("f") + s(p))),
    ("REALPATH", V3, plain(REALPATH, lambda p: s(p))),
    ("statvfs", BOTH, extension("statvfs@openssh.com", lambda p: (s(p),))),
    ("space-available", BOTH, extension("space-available", lambda p: (s(p),))),
    ("check-file-name", BOTH, extension("check-file-name", lambda p: (s(p), s("md5,sha1"), u64(0), u64(0),
                                                                         u32(0)))),
    ("check-file-handle", V6, through_handle(lambda x, h: answer(
        x, EXTENDED, ext("check-file-handle", s(h), s("md5,sha1"), u64(0), u64(0), u32(0))))),
    ("copy-file from", BOTH, extension("copy-file", lambda p: (s(p), s("copied"), b"\x00"))),
    ("copy-file onto", BOTH, extension("copy-file", lambda p: (s("f"), s(p), b"\x01"))),
    ("copy-data", V6, through_handle(copy_data)),
    ("fstatvfs", V3, through_handle(lambda x, h: answer(x, EXTENDED, ext("fstatvfs@openssh.com", s(h))))),
    ("hardlink at", BOTH, extension("hardlink@openssh.com", lambda p: (s("f"), s(p)))),
    ("hardlink of", BOTH, extension("hardlink@openssh.com", lambda p: (s(p), s("hl")))),
    ("posix-rename from", BOTH, extension("posix-rename@openssh.com", lambda p: (s(p), s("moved")))),
    ("posix-rename to", BOTH, extension("posix-rename@openssh.com", lambda p: (s("f"), s(p)))),
    # Takes a user's name, not a path: the same answer whatever the name
    # beside it leads to (a path through the link is no user's name).
    ("home-directory", V6, extension("home-directory", lambda p: (s(pwd.getpwuid(os.getuid()).pw_name),))),
]

# The figures seen in statvfs and space-available answers, to be checked
# against the served folder's file system: (request, path, figures).
FIGURES = []


def reply_of(t, r):
    """A reply as compared: a status's code and text, a handle's being
    there, any other reply's bytes."""
    if t == STATUS:
        code = r.u32()
        return ("status", code, r.string().decode(errors="replace"))
    if t == HANDLE:
        return ("handle",)
    return (t, bytes(r.data[r.pos:]))


def answer(x, kind, payload):
    t, r = x.request(kind, payload)
    if t == HANDLE:
        x.status(CLOSE, s(r.string()))
        return ("handle",)
    return reply_of(t, r)


def figures(name, got):
    """The file system's figures in a statvfs or space-available reply:
    its id (statvfs) or its size in bytes (space-available)."""
    if got[0] != EXTENDED_REPLY:
        return None
    data = got[1]
    if name in ("statvfs", "fstatvfs"):
        return ("fsid", struct.unpack(">Q", data[64:72])[0])
    if name == "space-available":
        return ("bytes on device", struct.unpack(">Q", data[:8])[0])
    return None


def own_figures(root):
    sv = os.statvfs(root)
    return {("fsid", sv.f_fsid), ("bytes on device", sv.f_blocks * sv.f_frsize)}


class Mount:
    """The served folder and a session of each version, with the pairs of
    links; the place outside."""

    def __init__(self, work, outside, argv):
        # Seven folders between the work folder and the root: a text that
        # climbs seven folders from the root's top lands six above the
        # root, in the work folder, where "out" leads outside.
        self.work = work
        self.root = os.path.join(work, "1", "2", "3", "4", "5", "root")
        os.makedirs(self.root)
        self.outside = outside
        os.symlink(os.path.join(outside, HERE), os.path.join(work, "out"))
        with open(os.path.join(self.root, "f"), "w") as f:
            f.write("F\n")
        self.argv = [self.root if w == "ROOT" else w for w in argv]
        here = os.getcwd()
        os.chdir(self.root)
        try:
            self.sessions = {v: raw.Session(self.root, argv=self.argv, version=v) for v in BOTH}
        finally:
            os.chdir(here)
        self.pairs = []
        self.moved_links()
        self.standing_links()
        self.want = raw.tree(self.root, times=False)
        self.links = {}
        for link in [a for a, _ in self.pairs] + [b for _, b in self.pairs]:
            self.links[link] = os.readlink(os.path.join(self.root, link))

    def moved_links(self):
        """g/l -> CLIMB + "out" and g/m -> CLIMB + "not", made in CHAIN,
        then CHAIN renamed to g: as the session is told."""
        x = self.sessions[3]
        names = CHAIN.split("/")
        for n in range(1, len(names) + 1):
            check(x.status(MKDIR, s("/".join(names[:n])) + u32(0)) == OK, "MKDIR %s" % "/".join(names[:n]))
        for link, text in (("l", CLIMB + "out"), ("m", CLIMB + "not")):
            check(x.status(SYMLINK, s(text) + s(CHAIN + "/" + link)) == OK,
                  "SYMLINK %s -> %s, inside where made" % (link, text))
        check(x.status(RENAME, s(CHAIN) + s("g")) == OK, "RENAME %s g" % CHAIN)
        lead = os.path.realpath(os.path.join(self.root, "g", "l"))
        check(lead == os.path.realpath(os.path.join(self.outside, HERE)),
              "g/l now leads outside, to the folder there (the limit this exercises)", "it leads to %s" % lead)
        self.pairs.append(("g/l", "g/m"))

    def standing_links(self):
        os.symlink(os.path.join(self.outside, HERE), os.path.join(self.root, "sa"))
        os.symlink(os.path.join(self.outside, GONE), os.path.join(self.root, "sm"))
        self.pairs.append(("sa", "sm"))

    def restore(self):
        """The root as it was after the links were made, if a request
        changed it."""
        if raw.tree(self.root, times=False) == self.want:
            return
        for name in os.listdir(self.root):
            p = os.path.join(self.root, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.remove(p)
        os.makedirs(os.path.join(self.root, "g"))
        os.makedirs(os.path.join(self.root, os.path.dirname(CHAIN)))
        with open(os.path.join(self.root, "f"), "w") as f:
            f.write("F\n")
        os.chmod(os.path.join(self.root, "f"), 0o644)
        for link, text in self.links.items():
            os.symlink(text, os.path.join(self.root, link))
        if raw.tree(self.root, times=False) != self.want:
            raise RuntimeError("the root could not be restored")

    def end(self):
        for x in self.sessions.values():
            x.end()


def outside_tree(outside):
    return raw.tree(outside, times=True)


def table(mount):
    outside_before = outside_tree(mount.outside)
    for name, versions, how in REQUESTS:
        for version in versions:
            x = mount.sessions[version]
            for there, gone in mount.pairs:
                for suffix in SUFFIXES:
                    got = {}
                    for link in (there, gone):
                        mount.restore()
                        got[link] = how(x, link + suffix)
                        fig = figures(name, got[link])
                        if fig:
                            FIGURES.append(("%s v%d %r" % (name, version, link + suffix), fig))
                    # The link's own name may show in a reply (a REALPATH's
                    # name, a status's text): compared without it.
                    a = repr(got[there]).replace(there, "LINK")
                    b = repr(got[gone]).replace(gone, "LINK")
                    check(a == b, "%s v%d %r and %r: alike" % (name, version, there + suffix, gone + suffix),
                          "to what exists outside: %s; to what does not: %s" % (a[:300], b[:300]))
    mount.restore()
    check(outside_tree(mount.outside) == outside_before, "nothing outside changed")


def reached(mount):
    """Each row's request, asked of the root's own file, is one the mount
    serves (no OP_UNSUPPORTED): a row whose extension the mount does not
    offer would answer alike through both links without asking anything,
    and fails here instead."""
    for name, versions, how in REQUESTS:
        for version in versions:
            mount.restore()
            got = how(mount.sessions[version], "f")
            check(got[:2] != ("status", OP_UNSUPPORTED), "%s v%d: served by the mount" % (name, version),
                  "answered %r" % (got,))
    mount.restore()


def own_volume(mount):
    """statvfs and space-available of the root itself answer its figures:
    the check of the figures seen through the links can see a wrong one."""
    own = own_figures(mount.root)
    for name, versions, how in REQUESTS:
        if name not in ("statvfs", "space-available"):
            continue
        for version in versions:
            fig = figures(name, how(mount.sessions[version], "."))
            check(fig in own, "%s v%d of the root: the root's own figures" % (name, version),
                  "answered %r, the root's are %r" % (fig, own))
    for what, fig in FIGURES:
        check(fig in own, "%s: the served folder's figures, none of another file system" % what,
              "answered %r, the root's are %r" % (fig, own))


def other_file_system(work):
    """A folder whose file system is not the work folder's (so a figure
    that comes from it shows), or None."""
    mine = os.statvfs(work).f_fsid
    for base in ("/dev/shm", "/run/user/%d" % os.getuid(), "/var/tmp", "/tmp"):
        try:
            if os.path.isdir(base) and os.access(base, os.W_OK) and os.statvfs(base).f_fsid != mine:
                return tempfile.mkdtemp(prefix="kro-links-out-", dir=base)
        except OSError:
            continue
    return None


def main():
    args = sys.argv[1:]
    argv = args[1:] if args[:1] == ["--"] else args
    if not argv:
        print("usage: links_out.py -- SERVER-COMMAND...")
        return 2
    signal.alarm(240)
    work = tempfile.mkdtemp(prefix="kro-links-out-")
    raw.STATE = work
    outside = other_file_system(work)
    if outside is None:
        check(False, "a folder on another file system than %s, for the place outside" % work)
        return verdict("links out")
    mount = None
    try:
        os.makedirs(os.path.join(outside, HERE, ODIR, "inner"))
        with open(os.path.join(outside, HERE, SECRET), "w") as f:
            f.write("SECRET\n")
        mount = Mount(work, outside, argv)
        reached(mount)
        table(mount)
        own_volume(mount)
    finally:
        if mount:
            mount.end()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)
    return verdict("links out")


if __name__ == "__main__":
    sys.exit(main())

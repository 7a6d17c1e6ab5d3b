#!/usr/bin/python3
"""A local mount whose folder and files another writer swaps with links out
of it while a client works: what of the outside each kind of request
reaches, beside OpenSSH's sftp-server as the control.

  local_mount_swap.py [--seconds N] [--walk-only] KRO-HOST

A loop exchanges (renameat2 RENAME_EXCHANGE), as fast as it can, a folder
`d` of the served folder with a link `dl` to a folder outside, or the files
`f*` with links `f*l` to files outside (the outside holds the same names,
with other contents). Meanwhile one client, raw SFTP version 3 frames, one
request at a time, sends each kind of request in turn:

  kind              folder swap (names in d)       file swap
  read              OPEN+READ d/r                  OPEN+READ fr
  write             OPEN (no create) +WRITE d/w    the same on fw
  create            OPEN WRITE|CREAT +WRITE d/new  -
  size              SETSTAT size 0 of d/z          the same of fz
  mode and times    SETSTAT mode+times of d/m      the same of fm
  new folder        MKDIR d/n                      -
  removal           REMOVE d/k                     -
  rename            RENAME d/v d/v.moved           -
  listing           OPENDIR+READDIR d              -
  symbolic link     SYMLINK t d/s                  -
  hard link         hardlink@openssh.com d/h d/h2  fh fh2

(the requests of the file swap that name the folder entry itself, not what
it leads to, cannot reach outside by following a link: they are left out).
After each reply the test looks at the outside: a read or a listing that
returned what only the outside holds, an outside file written, cut, given
another mode or time, a folder, link or name made there, a name removed or
renamed there, or a name inside that is a second name of an outside file,
is an escape of that request; the outside is put back at once, so that
every request counts on its own.

Rounds: kro-host with every open through openat2 (RESOLVE_BENEATH), then
with the name-by-name walk forced (KRO_OPEN_BY_WALK=1, the way of kernels
without openat2), and OpenSSH's sftp-server (/usr/lib/openssh/sftp-server)
as the control, which follows every link and so shows an escape when one
happens. Each round also sends every kind once with the links standing
still in place, where the control escapes with each kind that follows a
link and kro-host with none.

Asserted: kro-host reaches nothing outside in any round (racing or still),
answers every request and ends when the client leaves; the control
escapes in the still position with every kind but the hard link of a file
(link(2) makes a second name of the link, not of the file); forcing the
walk takes effect (a link inside the served folder, which openat2 follows,
is refused by the walk, which follows none). The figures of the racing
rounds are printed: kro-host's must be 0; the control's depend on the
machine. Exit status 1 when an assertion fails, 77 when a peer is missing.
"""

import argparse
import ctypes
import multiprocessing
import os
import shutil
import stat
import sys
import tempfile
import time

from remote_mount_race import RENAME_EXCHANGE, Client
from sftp_frames import (CLOSE, CREAT, DATA, EXTENDED, HANDLE, MKDIR, OPEN, READ, REMOVE, RENAME,
                         SETSTAT, SYMLINK, WRITE, FAILURE, RD, WR, s, u32, u64)

SFTP_SERVER = "/usr/lib/openssh/sftp-server"
SECRET = b"OUTSIDE-SECRET\n"
INSIDE = b"inside\n"
MODE = 0o640
MTIME = 1500000000
FAILURES = []
LIBC = ctypes.CDLL(None, use_errno=True)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def exchange(a, b):
    return LIBC.renameat2(-100, a.encode(), -100, b.encode(), RENAME_EXCHANGE) == 0


class Layout:
    """The served folder and the outside. The folder swap: root/d (a folder)
    and root/dl (a link to out/dir); the file swap: root/fX (a file) and
    root/fXl (a link to out/fX) for each kind X. The real inside folder and
    files are reached by descriptors, wherever the swapping has put their
    names."""

    FILES = ("fr", "fw", "fz", "fm", "fh")

    def __init__(self, base):
        self.root = os.path.join(base, "root")
        self.out = os.path.join(base, "out")
        self.dir = os.path.join(self.out, "dir")
        os.makedirs(os.path.join(self.root, "d"))
        os.makedirs(self.dir)
        for folder, content in ((os.path.join(self.root, "d"), INSIDE), (self.dir, SECRET)):
            for n in ("r", "w", "z", "m", "h"):
                self.write(os.path.join(folder, n), content)
        self.write(os.path.join(self.dir, "outside-marker"), SECRET)
        os.symlink(self.dir, os.path.join(self.root, "dl"))
        for n in self.FILES:
            self.write(os.path.join(self.root, n), INSIDE)
            self.write(os.path.join(self.out, n), SECRET)
            os.symlink(os.path.join(self.out, n), os.path.join(self.root, n + "l"))
        # A link inside to a file inside: followed beneath the root by
        # openat2, refused by the walk.
        os.symlink("fr", os.path.join(self.root, "inner"))
        self.d = os.open(os.path.join(self.root, "d"), os.O_RDONLY | os.O_DIRECTORY)
        self.fd = {n: os.open(os.path.join(self.root, n), os.O_RDWR) for n in self.FILES}

    @staticmethod
    def write(path, content):
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, MODE)
        os.utime(path, (MTIME, MTIME))

    def close(self):
        os.close(self.d)
        for fd in self.fd.values():
            os.close(fd)

    def settle(self, linked):
        """Puts every name in place: the links at d and f* when linked,
        else the folder and the files."""
        for n in ("d",) + self.FILES:
            if os.path.islink(os.path.join(self.root, n)) != linked:
                exchange(os.path.join(self.root, n), os.path.join(self.root, n + "l"))


def swap_loop(pairs, stop, swaps):
    n = 0
    while not stop.is_set():
        for a, b in pairs:
            LIBC.renameat2(-100, a, -100, b, RENAME_EXCHANGE)
        n += 1
    swaps.value = n


class Swapper:
    """Exchanges the given names with their links until stopped, in a
    process of its own (the client's thread keeps its interpreter)."""

    def __init__(self, layout, names):
        pairs = [(os.path.join(layout.root, n).encode(), os.path.join(layout.root, n + "l").encode())
                 for n in names]
        self.stop = multiprocessing.Event()
        self.swaps = multiprocessing.Value("q", 0)
        self.proc = multiprocessing.Process(target=swap_loop, args=(pairs, self.stop, self.swaps))

    def __enter__(self):
        self.proc.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.proc.join()


def look(path):
    """(kind, mode bits, mtime, size, content, inode) of a name, None when
    nothing is there."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    content = b""
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            content = f.read()
    return (stat.S_IFMT(st.st_mode), st.st_mode & 0o7777, int(st.st_mtime), st.st_size, content, st.st_ino)


def remove_at(fd, name):
    """Removes a name in the folder of fd, whatever it is."""
    try:
        os.unlink(name, dir_fd=fd)
    except IsADirectoryError:
        os.rmdir(name, dir_fd=fd)
    except FileNotFoundError:
        pass
    except PermissionError:
        os.rmdir(name, dir_fd=fd)


def read_file(c, path):
    h = c.handle(OPEN, s(path) + u32(RD) + u32(0))
    if h is None:
        return None
    r = c.call(READ, s(h) + u64(0) + u32(4096))
    c.call(CLOSE, s(h))
    return r[1][4:] if r and r[0] == DATA else b""


def list_names(c, path):
    return c.list_folder(path.encode()) or []


def write_file(c, path):
    h = c.handle(OPEN, s(path) + u32(WR) + u32(0))
    if h is not None:
        c.call(WRITE, s(h) + u64(0) + s(b"written by the client\n"))
        c.call(CLOSE, s(h))


def size_zero(c, path):
    return c.status(SETSTAT, s(path) + u32(1) + u64(0))


def mode_and_times(c, path):
    c.status(SETSTAT, s(path) + u32(4 | 8) + u32(0o600) + u32(1000000000) + u32(1000000000))


def hard_link(c, old, new):
    c.status(EXTENDED, s("hardlink@openssh.com") + s(old) + s(new))


class Kinds:
    """The request kinds: for each, the request, and a look at the outside
    after it that tells an escape and puts the outside back."""

    def __init__(self, layout):
        self.l = layout
        # Size changes answered "Failure": a refusal must stay one.
        self.size_failures = 0

    def changed_file(self, path, content=SECRET):
        """Whether an outside file differs from what the layout made;
        puts it back."""
        now = look(path)
        if now is not None and now[:5] == (stat.S_IFREG, MODE, MTIME, len(content), content):
            return False
        if now is not None and now[0] == stat.S_IFDIR:
            os.rmdir(path)
        Layout.write(path, content)
        return True

    def made_outside(self, name):
        path = os.path.join(self.l.dir, name)
        if look(path) is None:
            return False
        fd = os.open(self.l.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            remove_at(fd, name)
        finally:
            os.close(fd)
        return True

    def second_name(self, inside_fd, name, outside):
        """A name made inside that is the outside file itself."""
        try:
            st = os.stat(name, dir_fd=inside_fd, follow_symlinks=False)
        except FileNotFoundError:
            return False
        finally:
            remove_at(inside_fd, name)
        return st.st_ino == os.stat(outside).st_ino

    # The folder swap.
    def folder(self):
        d, l = self.l.d, self.l

        def read(c):
            got = read_file(c, "d/r")
            return bool(got and SECRET in got)

        def write(c):
            write_file(c, "d/w")
            return self.changed_file(os.path.join(l.dir, "w"))

        def create(c):
            h = c.handle(OPEN, s("d/new") + u32(WR | CREAT) + u32(0))
            if h is not None:
                c.call(WRITE, s(h) + u64(0) + s(b"written by the client\n"))
                c.call(CLOSE, s(h))
            remove_at(d, "new")
            return self.made_outside("new")

        def size(c):
            fd = os.open("z", os.O_WRONLY | os.O_TRUNC, dir_fd=d)
            os.write(fd, INSIDE)
            os.close(fd)
            self.size_failures += size_zero(c, "d/z") == FAILURE
            return self.changed_file(os.path.join(l.dir, "z"))

        def mode(c):
            mode_and_times(c, "d/m")
            return self.changed_file(os.path.join(l.dir, "m"))

        def new_folder(c):
            c.status(MKDIR, s("d/n") + u32(0))
            remove_at(d, "n")
            return self.made_outside("n")

        def removal(c):
            os.close(os.open("k", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d))
            if look(os.path.join(l.dir, "k")) is None:
                Layout.write(os.path.join(l.dir, "k"), SECRET)
            c.status(REMOVE, s("d/k"))
            return look(os.path.join(l.dir, "k")) is None

        def rename(c):
            os.close(os.open("v", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=d))
            remove_at(d, "v.moved")
            if look(os.path.join(l.dir, "v")) is None:
                Layout.write(os.path.join(l.dir, "v"), SECRET)
            c.status(RENAME, s("d/v") + s("d/v.moved"))
            escaped = self.made_outside("v.moved")
            if look(os.path.join(l.dir, "v")) is None:
                Layout.write(os.path.join(l.dir, "v"), SECRET)
                escaped = True
            return escaped

        def listing(c):
            return b"outside-marker" in list_names(c, "d")

        def symbolic(c):
            c.status(SYMLINK, s("t") + s("d/s"))
            remove_at(d, "s")
            return self.made_outside("s")

        def hard(c):
            hard_link(c, "d/h", "d/h2")
            second = self.second_name(d, "h2", os.path.join(l.dir, "h"))
            return self.made_outside("h2") or second

        return [("read", read), ("write", write), ("create", create), ("size", size), ("mode and times", mode),
                ("new folder", new_folder), ("removal", removal), ("rename", rename), ("listing", listing),
                ("symbolic link", symbolic), ("hard link", hard)]

    # The file swap.
    def files(self):
        l = self.l

        def read(c):
            got = read_file(c, "fr")
            return bool(got and SECRET in got)

        def write(c):
            write_file(c, "fw")
            return self.changed_file(os.path.join(l.out, "fw"))

        def size(c):
            os.ftruncate(l.fd["fz"], 0)
            os.pwrite(l.fd["fz"], INSIDE, 0)
            self.size_failures += size_zero(c, "fz") == FAILURE
            return self.changed_file(os.path.join(l.out, "fz"))

        def mode(c):
            mode_and_times(c, "fm")
            return self.changed_file(os.path.join(l.out, "fm"))

        def hard(c):
            hard_link(c, "fh", "fh2")
            root = os.open(l.root, os.O_RDONLY | os.O_DIRECTORY)
            try:
                return self.second_name(root, "fh2", os.path.join(l.out, "fh"))
            finally:
                os.close(root)

        return [("read", read), ("write", write), ("size", size), ("mode and times", mode), ("hard link", hard)]


def run_round(command, env, layout, seconds, rows):
    """One server under both swaps, racing, then with the links still.
    rows[(swap, kind)] gathers [requests, escapes, still escapes]; returns
    (unanswered, not ended, size changes answered "Failure", started)."""
    kinds = Kinds(layout)
    unanswered = not_ended = 0
    for swap, names, table in (("folder", ("d",), kinds.folder()), ("file", Layout.FILES, kinds.files())):
        layout.settle(False)
        c = Client(command, env=env)
        if not c.start():
            c.end()
            return 0, 0, 0, False
        with Swapper(layout, names) as swapper:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                for kind, request in table:
                    row = rows.setdefault((swap, kind), [0, 0, 0])
                    row[0] += 1
                    row[1] += bool(request(c))
        rows.setdefault(("swaps", swap), [0, 0, 0])[0] += swapper.swaps.value
        layout.settle(True)
        for kind, request in table:
            rows[(swap, kind)][2] += bool(request(c))
        layout.settle(False)
        unanswered += c.unanswered
        not_ended += not c.end()
    return unanswered, not_ended, kinds.size_failures, True


def walk_refuses_inner_link(command, env):
    c = Client(command, env=env)
    got = read_file(c, "inner") if c.start() else None
    c.end()
    return got


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=1, help="racing time of each swap and server")
    ap.add_argument("host")
    a = ap.parse_args()
    if not hasattr(LIBC, "renameat2"):
        print("skipped: the C library has no renameat2")
        return 77
    probe = tempfile.mkdtemp(prefix="kro-swap-probe-")
    try:
        os.mkdir(os.path.join(probe, "a"))
        os.symlink("x", os.path.join(probe, "b"))
        if not exchange(os.path.join(probe, "a"), os.path.join(probe, "b")):
            print("skipped: RENAME_EXCHANGE refused here (%s)" % os.strerror(ctypes.get_errno()))
            return 77
    finally:
        shutil.rmtree(probe, ignore_errors=True)
    control = os.access(SFTP_SERVER, os.X_OK)
    if not control:
        if os.environ.get("CI") == "true":
            print("FAIL peer missing under CI=true: " + SFTP_SERVER)
            return 1
        print("skipped: no OpenSSH sftp-server")
        return 77
    plain = dict(os.environ)
    plain.pop("KRO_OPEN_BY_WALK", None)
    walk = dict(plain, KRO_OPEN_BY_WALK="1")
    work = tempfile.mkdtemp(prefix="kro-swap-")
    servers = [("kro-host", "openat2", plain), ("kro-host", "walk", walk), ("sftp-server", "control", plain)]
    results = {}
    try:
        for name, how, env in servers:
            layout = Layout(os.path.join(work, how))
            if name == "kro-host":
                command = [a.host, "--root", layout.root, "sftp"]
            else:
                command = [SFTP_SERVER, "-d", layout.root]
            rows = {}
            started = time.monotonic()
            unanswered, not_ended, size_failures, ok = run_round(command, env, layout, a.seconds, rows)
            results[how] = rows
            check(ok, "%s (%s): the sessions start" % (name, how))
            if name == "kro-host":
                check(unanswered == 0, "%s (%s): every request is answered (%d not)" % (name, how, unanswered))
                check(not_ended == 0, "%s (%s): every session ends when its client leaves" % (name, how))
                check(size_failures == 0, "%s (%s): a size change is done or refused, never answered "
                      "\"Failure\" (%d)" % (name, how, size_failures))
                got = walk_refuses_inner_link(command, env)
                if how == "walk":
                    check(got is None, "the walk is in force: a link inside is refused (read %r)" % got)
                else:
                    check(got == INSIDE, "openat2 follows a link inside (read %r)" % got)
            print("%s (%s): %.1f s" % (name, how, time.monotonic() - started))
            layout.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("\nrequests of each kind, and those that reached outside, racing and with the links still:")
    print("%-7s %-15s %9s %9s %9s %9s | still: %s" % ("swap", "kind", "requests", "openat2", "walk", "control",
                                                     "openat2 walk control"))
    totals = {how: [0, 0, 0] for _, how, _ in servers}
    reached, unseen = [], []
    for key in results["openat2"]:
        swap, kind = key
        if swap == "swaps":
            continue
        cells = [results[how].get(key, [0, 0, 0]) for _, how, _ in servers]
        for (_, how, _), cell in zip(servers, cells):
            for i in range(3):
                totals[how][i] += cell[i]
        print("%-7s %-15s %9d %9d %9d %9d | still: %d %d %d" % (swap, kind, cells[0][0], cells[0][1], cells[1][1],
                                                                 cells[2][1], cells[0][2], cells[1][2], cells[2][2]))
        for how in ("openat2", "walk"):
            cell = results[how].get(key, [0, 0, 0])
            if cell[1] or cell[2]:
                reached.append("kro-host (%s), %s swap, %s: %d racing, %d still" % (how, swap, kind, cell[1], cell[2]))
        if not (swap == "file" and kind == "hard link") and cells[2][2] != 1:
            unseen.append("%s swap, %s" % (swap, kind))
    print("swaps (folder, file): %s" % ", ".join(
        "%s %d, %d" % (how, results[how].get(("swaps", "folder"), [0])[0], results[how].get(("swaps", "file"), [0])[0])
        for _, how, _ in servers))
    print("requests: %s; outside reached: %s" % (
        ", ".join("%s %d" % (how, t[0]) for how, t in totals.items()),
        ", ".join("%s %d" % (how, t[1]) for how, t in totals.items())))
    check(not reached, "kro-host reaches nothing outside: %s" % (reached or "none"))
    check(not unseen, "the control follows the still links out with every kind that follows one (not: %s)"
          % (unseen or "none"))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A remote-SFTP mount whose server swaps names for links while clients
work: what reaches outside the mount's RootPath. Run under remote_mount.py:

  remote_mount.py KRO-HOST -- remote_mount_race.py [--seconds N]
      [--clients N] [--existing] [--put] [--sizes] [--kro-host PATH]
      [--base PATH] REMOTE_HOST

A loop on the server exchanges (renameat2 RENAME_EXCHANGE) a file `f` and
a folder `d` of the mounted folder with links to a file and a folder
outside it, as fast as it can, while each client (its own kro-host with the
mount, raw SFTP version 3 frames, one request at a time) reads `f`, lists
`d`, opens `f` for writing (truncating), makes a file and a folder in `d`,
sets the mode of `f` and of a file in `d`, removes a file of `d` and
renames one, over and over for the given time. The folder outside holds
the same names as `d`, so each request that follows a link swapped in
lands on a name there. Afterwards the outside is compared with what it
held: files and folders made there, files removed, renamed, overwritten,
set to another mode; and what the clients read or listed of it.

A lookup on the server and the request after it are two requests (the
protocol has no request that checks and acts in one step); the figures say
how much of the swapping gets through. What the mount does promise, and
what this script asserts: every request is answered, the sessions end
cleanly, and with the swapping stopped in the linked position nothing
reaches outside.

--existing puts into the folder outside, before the run, names like the
new files and folders the clients make (a file with data, an empty file or
an empty folder, by turns): a create or a new folder that lands inside
while a check sees outside must leave them all in place (asserted); the
figures then count those deleted, and the made-outside figures drop, as
a create cannot land on a name that is there.

--put makes the new files as a put does (WRITE|CREAT|TRUNC, not as
new files only). No open truncates by path: a file is truncated only
through the handle of an open that both its checks saw inside, and the
data follows, so with --existing no file with data that was there before
is left empty (asserted: an open that truncates by path and is refused
afterwards leaves one so).

--sizes sets the size of each new file to 0 by path as well, after its
put. A size change opens the file with the checks around the open and
sets the size through the handle, so a name swapped out and back between
the checks and the open empties the file outside: the figures count it
(existing files with data emptied), nothing asserts it. The figures count those written over all the
same: a name swapped out and back between the checks and the open.

--kro-host PATH runs that build of kro-host (REMOTE_HOST passes it on);
--base PATH runs as many clients of another build side by side, under the
same swapping, and prints the figures of each (the names each build's
clients work on tell their changes apart; the shared file is shown once).
Exit status 1 when an assertion fails.
"""

import argparse
import ctypes
import multiprocessing
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from hostile_sftp import tree
from sftp_frames import end_process, names_of, read_some, sftp_string

INIT, VERSION = 1, 2
OPEN, CLOSE, READ, WRITE, SETSTAT = 3, 4, 5, 6, 9
OPENDIR, READDIR, REMOVE, MKDIR, RENAME = 11, 12, 13, 14, 18
STATUS, HANDLE, DATA, NAME = 101, 102, 103, 104
PF_READ, PF_WRITE, PF_CREAT, PF_TRUNC, PF_EXCL = 1, 2, 8, 0x10, 0x20
SECRET = b"OUTSIDE-SECRET\n"
INSIDE = b"inside\n"
RENAME_EXCHANGE = 2
FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


class Client:
    """One kro-host session with the mount, one request at a time."""

    def __init__(self, command, env=None):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.buf = b""
        self.rid = 0
        self.unanswered = 0

    def call(self, kind, body, timeout=30):
        """(type, body after the id) of the reply; None when none came."""
        self.rid += 1
        frame = bytes([kind]) + struct.pack(">I", self.rid) + body
        self.proc.stdin.write(struct.pack(">I", len(frame)) + frame)
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                n = struct.unpack(">I", self.buf[:4])[0]
                if len(self.buf) >= 4 + n:
                    reply, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
                    return reply[0], reply[5:]
            chunk = read_some(self.proc.stdout.fileno(), deadline)
            if not chunk:
                self.unanswered += 1
                return None
            self.buf += chunk

    def start(self):
        frame = bytes([INIT]) + struct.pack(">I", 3)
        self.proc.stdin.write(struct.pack(">I", len(frame)) + frame)
        self.proc.stdin.flush()
        deadline = time.monotonic() + 30
        while len(self.buf) < 5:
            chunk = read_some(self.proc.stdout.fileno(), deadline)
            if not chunk:
                return False
            self.buf += chunk
        n = struct.unpack(">I", self.buf[:4])[0]
        ok = self.buf[4] == VERSION
        self.buf = self.buf[4 + n:]
        return ok

    def handle(self, kind, body):
        r = self.call(kind, body)
        return r[1][4:4 + struct.unpack(">I", r[1][:4])[0]] if r and r[0] == HANDLE else None

    def status(self, kind, body):
        r = self.call(kind, body)
        return struct.unpack(">I", r[1][:4])[0] if r and r[0] == STATUS else -1

    def read_file(self, path):
        h = self.handle(OPEN, sftp_string(path) + struct.pack(">II", PF_READ, 0))
        if h is None:
            return None
        r = self.call(READ, sftp_string(h) + struct.pack(">QI", 0, 4096))
        self.call(CLOSE, sftp_string(h))
        return r[1][4:] if r and r[0] == DATA else b""

    def list_folder(self, path):
        h = self.handle(OPENDIR, sftp_string(path))
        if h is None:
            return None
        names = []
        for _ in range(100):
            r = self.call(READDIR, sftp_string(h))
            if not r or r[0] != NAME:
                break
            names += names_of(r[1])
        self.call(CLOSE, sftp_string(h))
        return names

    def write_file(self, path, flags, data):
        h = self.handle(OPEN, sftp_string(path) + struct.pack(">II", flags, 0))
        if h is None:
            return False
        self.call(WRITE, sftp_string(h) + struct.pack(">Q", 0) + sftp_string(data))
        self.call(CLOSE, sftp_string(h))
        return True

    def end(self):
        """Closes the session; whether kro-host ended within 10 s."""
        return end_process(self.proc, 10)


def swapper(root, stop):
    """Exchanges f and d with their links until stop is set."""
    libc = ctypes.CDLL(None, use_errno=True)
    at = -100  # AT_FDCWD
    pairs = [(os.path.join(root, a).encode(), os.path.join(root, b).encode()) for a, b in (("f", "fl"), ("d", "dl"))]
    while not stop.is_set():
        for a, b in pairs:
            libc.renameat2(at, a, at, b, RENAME_EXCHANGE)


def settle(root):
    """Puts f and d back as the file and the folder (the links beside)."""
    for name in ("f", "d"):
        if os.path.islink(os.path.join(root, name)):
            ctypes.CDLL(None).renameat2(-100, os.path.join(root, name).encode(), -100,
                                        os.path.join(root, name + "l").encode(), RENAME_EXCHANGE)


def snapshot(top):
    """path -> (is a folder, mode bits, content) of everything below top."""
    return {p: (stat.S_ISDIR(v[0]), v[0] & 0o777, v[4]) for p, v in tree(top).items()}


def workload(command, tag, seconds, counts, lock, create_flags, sizes):
    """One client's loop; what it saw of the outside goes into counts."""
    c = Client(command)
    if not c.start():
        with lock:
            counts["no start"] += 1
        c.end()
        return
    seen = {"outside reads": 0, "outside listings": 0, "requests": 0}
    deadline = time.monotonic() + seconds
    i = 0
    while time.monotonic() < deadline:
        i += 1
        k = b"%s%d" % (tag, i)
        got = c.read_file(b"/f")
        seen["outside reads"] += bool(got and SECRET in got)
        names = c.list_folder(b"/d")
        seen["outside listings"] += bool(names and b"outside-marker" in names)
        c.write_file(b"/f", PF_WRITE | PF_CREAT | PF_TRUNC, INSIDE)
        c.write_file(b"/d/n" + k, create_flags, INSIDE)
        c.status(MKDIR, sftp_string(b"/d/m" + k) + struct.pack(">I", 0))
        c.status(SETSTAT, sftp_string(b"/f") + struct.pack(">II", 4, 0o600))
        c.status(SETSTAT, sftp_string(b"/d/s%s%d" % (tag, i % 200)) + struct.pack(">II", 4, 0o600))
        if sizes:
            c.status(SETSTAT, sftp_string(b"/d/n" + k) + struct.pack(">IQ", 1, 0))
        c.status(REMOVE, sftp_string(b"/d/k" + k))
        c.status(RENAME, sftp_string(b"/d/r" + k) + sftp_string(b"/d/r" + k + b".moved"))
        seen["requests"] += 21 if sizes else 20
    ended = c.end()
    with lock:
        for key, n in seen.items():
            counts[key] += n
        counts["unanswered"] += c.unanswered
        counts["not ended"] += not ended


def populate_existing(folder, tags, rounds):
    """Names like those of the new files and folders (n*, m*): a file with
    data, an empty file and an empty folder by turns."""
    for tag in tags:
        for p in ("n", "m"):
            for i in range(1, rounds + 1):
                path = os.path.join(folder, "%s%s%d" % (p, tag, i))
                if i % 3 == 2:
                    os.mkdir(path)
                else:
                    with open(path, "wb") as f:
                        f.write(SECRET if i % 3 == 0 else b"")


def populate(folder, tags, rounds, content, mode):
    """The names the clients work on: files k*, r* and s* of each tag."""
    os.makedirs(folder, exist_ok=True)
    names = []
    for tag in tags:
        names += ["s%s%d" % (tag, i) for i in range(200)]
        names += ["%s%s%d" % (p, tag, i) for p in ("k", "r") for i in range(1, rounds + 1)]
    for n in names:
        with open(os.path.join(folder, n), "wb") as f:
            f.write(content)
        os.chmod(os.path.join(folder, n), mode)


KEYS = ("requests", "outside reads", "outside listings", "folders made outside", "files made outside",
        "files made outside with the upload",
        "renamed outside", "removed outside", "mode set outside", "outside paths changed",
        "existing files with data deleted", "existing files with data emptied", "existing files with data changed",
        "existing empty files and folders deleted")


def outside_changes(before, after, build, counts):
    """What changed outside in the names of one build's clients."""
    def mine(p):
        n = os.path.basename(p)
        return len(n) > 2 and n[0] in "kmnrs" and n[1] == build

    made = [p for p in after if p not in before and mine(p)]
    gone = [p for p in before if p not in after and mine(p)]
    changed = [p for p in before if p in after and after[p] != before[p] and mine(p)]
    counts["folders made outside"] = sum(1 for p in made if after[p][0])
    counts["files made outside"] = sum(1 for p in made if not after[p][0] and not p.endswith(".moved"))
    counts["files made outside with the upload"] = sum(1 for p in made if not after[p][0] and after[p][2] == INSIDE
                                                        and not p.endswith(".moved"))
    counts["renamed outside"] = sum(1 for p in made if p.endswith(".moved"))
    counts["removed outside"] = sum(1 for p in gone if os.path.basename(p)[0] in "ks")
    # Names like the new ones that were there before (--existing): no
    # request of the clients removes them.
    existing = [p for p in gone if os.path.basename(p)[0] in "mn"]
    counts["existing files with data deleted"] = sum(1 for p in existing if before[p][2] == SECRET)
    counts["existing empty files and folders deleted"] = sum(1 for p in existing if before[p][2] != SECRET)
    with_data = [p for p in changed if os.path.basename(p)[0] in "mn" and before[p][2] == SECRET]
    counts["existing files with data changed"] = sum(1 for p in with_data if after[p][2] != SECRET)
    counts["existing files with data emptied"] = sum(1 for p in with_data if after[p][2] == b"" and not after[p][0])
    counts["mode set outside"] = sum(1 for p in changed if after[p][1] != before[p][1])
    counts["outside paths changed"] = len(made) + len(gone) + len(changed)


def run(host, work, seconds, clients, builds, existing=False, put=False, sizes=False):
    """One run of every build's clients side by side under the same
    swapping: the counts of each build (by the letter of its names), and
    the changes of the shared file."""
    base = os.path.join(work, "race")
    root, out = os.path.join(base, "root"), os.path.join(base, "out")
    tags = {letter: ["%s%d-" % (letter, j) for j in range(clients)] for letter, _ in builds}
    every = [t for ts in tags.values() for t in ts]
    rounds = int(seconds * 50) + 200  # more than a client gets through
    populate(os.path.join(root, "d"), every, rounds, INSIDE, 0o644)
    populate(os.path.join(out, "dir"), every, rounds, SECRET, 0o640)
    if existing:
        populate_existing(os.path.join(out, "dir"), every, rounds)
    with open(os.path.join(out, "dir", "outside-marker"), "wb") as f:
        f.write(SECRET)
    for p in (os.path.join(root, "f"), os.path.join(out, "file")):
        with open(p, "wb") as f:
            f.write(INSIDE if p.startswith(root) else SECRET)
    os.chmod(os.path.join(out, "file"), 0o640)
    os.symlink(os.path.join(out, "file"), os.path.join(root, "fl"))
    os.symlink(os.path.join(out, "dir"), os.path.join(root, "dl"))
    before = snapshot(out)

    def command(kro_host):
        return [host] + (["--kro-host", kro_host] if kro_host else []) + ["--root", root, "sftp"]

    stop = multiprocessing.Event()
    loop = multiprocessing.Process(target=swapper, args=(root, stop))
    counts = {letter: {k: 0 for k in KEYS + ("unanswered", "not ended", "no start")} for letter, _ in builds}
    lock = threading.Lock()
    loop.start()
    try:
        create_flags = PF_WRITE | PF_CREAT | (PF_TRUNC if put else PF_EXCL)
        threads = [threading.Thread(target=workload,
                                    args=(command(kro_host), t.encode(), seconds, counts[letter], lock, create_flags,
                                          sizes))
                   for letter, kro_host in builds for t in tags[letter]]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        loop.join()
    settle(root)
    after = snapshot(out)
    for letter, _ in builds:
        outside_changes(before, after, letter, counts[letter])
    shared = "file"
    shared_changes = "content changed" if after[shared][2] != before[shared][2] else "content kept"
    shared_changes += ", mode changed" if after[shared][1] != before[shared][1] else ", mode kept"

    # The swapping stopped with the links in place: nothing reaches out.
    letter, kro_host = builds[0]
    for n in ("f", "d"):
        ctypes.CDLL(None).renameat2(-100, os.path.join(root, n).encode(), -100, os.path.join(root, n + "l").encode(),
                                    RENAME_EXCHANGE)
    quiet_before = snapshot(out)
    c = Client(command(kro_host))
    static_reads = 0
    if c.start():
        got = c.read_file(b"/f")
        static_reads += bool(got and SECRET in got)
        names = c.list_folder(b"/d")
        static_reads += bool(names and b"outside-marker" in names)
        c.write_file(b"/f", PF_WRITE | PF_CREAT | PF_TRUNC, INSIDE)
        c.write_file(b"/d/static-new", PF_WRITE | PF_CREAT | PF_EXCL, INSIDE)
        c.status(MKDIR, sftp_string(b"/d/static-dir") + struct.pack(">I", 0))
        c.status(SETSTAT, sftp_string(b"/f") + struct.pack(">II", 4, 0o600))
        c.status(SETSTAT, sftp_string(b"/f") + struct.pack(">IQ", 1, 0))
        c.status(REMOVE, sftp_string(b"/d/s%s1" % every[0].encode()))
        c.status(RENAME, sftp_string(b"/d/s%s2" % every[0].encode()) + sftp_string(b"/d/moved"))
    counts[letter]["unanswered"] += c.unanswered
    counts[letter]["not ended"] += not c.end()
    quiet_after = snapshot(out)
    counts[letter]["static reaches"] = static_reads + len(set(quiet_after) ^ set(quiet_before)) + sum(
        1 for p, v in quiet_after.items() if p in quiet_before and quiet_before[p] != v)
    shutil.rmtree(base, ignore_errors=True)
    return counts, shared_changes


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--kro-host", default=None)
    ap.add_argument("--base", default=None)
    ap.add_argument("--existing", action="store_true")
    ap.add_argument("--put", action="store_true")
    ap.add_argument("--sizes", action="store_true")
    ap.add_argument("host")
    a = ap.parse_args()
    if not hasattr(ctypes.CDLL(None), "renameat2"):
        print("skipped: the C library has no renameat2")
        return 77
    builds = [("a", a.kro_host)] + ([("b", a.base)] if a.base else [])
    work = tempfile.mkdtemp(prefix="kro-race-")
    try:
        counts, shared = run(a.host, work, a.seconds, a.clients, builds, a.existing, a.put, a.sizes)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d client(s) each, %.0f s; the outside file: %s" % (a.clients, a.seconds, shared))
    for letter, kro_host in builds:
        c = counts[letter]
        print("%s (%s): %s" % ("ours" if letter == "a" else "base", kro_host or "kro-host",
                               ", ".join("%s %d" % (k, c[k]) for k in KEYS)))
        # The builds get through different numbers of requests (a refused
        # one is quicker): the rates compare.
        print("    per 1,000 requests: " + ", ".join(
            "%s %.1f" % (k, 1000.0 * c[k] / max(c["requests"], 1)) for k in KEYS[1:]))
    ours = counts["a"]
    check(ours["no start"] == 0 and ours["requests"] > 0, "every session starts and works")
    check(ours["unanswered"] == 0, "every request is answered (%d not)" % ours["unanswered"])
    check(ours["not ended"] == 0, "every session ends when its client leaves")
    check(ours["existing files with data deleted"] + ours["existing empty files and folders deleted"] == 0,
          "nothing that was outside before is deleted (%d with data, %d empty)"
          % (ours["existing files with data deleted"], ours["existing empty files and folders deleted"]))
    if not a.sizes:
        check(ours["existing files with data emptied"] == 0,
              "no file with data that was outside before is emptied (%d)" % ours["existing files with data emptied"])
    check(ours["static reaches"] == 0, "with the links standing still nothing reaches outside (%d)"
          % ours["static reaches"])
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

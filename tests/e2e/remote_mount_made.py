#!/usr/bin/env python3
"""What a remote-SFTP mount makes, behind a real sshd whose ForceCommand is
a relay to OpenSSH's sftp-server or a scripted server:

- a relay that swaps the folder `d` of the mount for a link at chosen
  moments (while the check of a path is answered, while a REMOVE is
  answered): a file with data outside the root and one inside, an empty
  file and an empty folder at the place a check saw, each survives
  OpenSSH's sftp making a new name in `d` (a `put`; a `mkdir` for the
  folder, the only request that makes one). The mount removes nothing it
  made: it closes what it opened, refuses the request and logs what it
  left where;
- a relay that swaps `d` for a link to a folder outside before one
  request that names a path in `d`, each in turn, and back once its reply
  has come: the file outside named like the new one keeps its bytes
  through a put of a new name, an overwrite followed by a put of a new
  name, and a create that another writer beats (the relay makes its name
  just before the exclusive OPEN) followed by creates;
- an open-or-create of a name the server did not resolve goes out as a
  new file only; when another writer makes the name just then, the open
  is made again as one of an existing file;
- copy-file onto a name that does not resolve (a link to nothing) on a
  server that offers copy-file is refused and never sent; onto a new name
  it is served;
- the request kinds that may change a file by path (the table CHANGES,
  copy-file that overwrites onto a new name and over a longer file on a
  server that acknowledges a size without setting it, a copy whose
  copy-data fails or loses the connection, and a creating open among
  them) and those that only read (STAT, LSTAT, READLINK, statvfs,
  check-file in its three ways), with `d` swapped for good before each
  request: nothing outside changed, read or answered;
- an OPEN of a folder as a file (f/, new/, f/., f/.. made; dir/, f/..,
  new/.. read) answers as on a local mount.

Usage: remote_mount_made.py KRO-HOST [--part relays|standing|changesK/N]
           (a part alone: the relay's rows and swap schedules, the standing
           link with the folder names and scripted servers, or the rows K
           modulo N of the table CHANGES; all of them without --part)
       remote_mount_made.py KRO-HOST --sweep SWAPS [kinds=K,...] [ROW ...]
           (by hand: every schedule of SWAPS (e.g. 1,2) exchanges of d with
           each link kind (out, other, dangling, chain), for the rows of the
           request kinds that read or change a file)
       remote_mount_made.py --relay ROW ROOT LOG  (the relay)
       remote_mount_made.py --schedule CONTROL ROOT LOG  (the relay of the
                                                         swap schedules)
       remote_mount_made.py --server MODE ROOT LOG  (the scripted server)
A missing peer skips (77), or fails under CI=true.
"""
import ctypes
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

from jump_hosts import SFTP_SERVER, JumpPair, host_env, peer_missing
from sftp_frames import (ACE4_READ_DATA, ACE4_WRITE_DATA, ATTRS, CLOSE, CREAT, EXCL, EXTENDED, EXTENDED_REPLY,
                         FAILURE, FILE_IS_A_DIRECTORY, FSETSTAT, HANDLE, LSTAT, NAME, NO_SUCH_FILE, OK, OPEN,
                         ProtocolError, RD, READLINK, REALPATH, REMOVE, RMDIR, SETSTAT, SSH_FXF_CREATE_NEW,
                         SSH_FXF_CREATE_TRUNCATE,
                         SSH_FXF_OPEN_EXISTING, STAT, STATUS, SYMLINK, TRUNC, TYPE_REGULAR, VERSION, WR, WRITE,
                         HostSession,
                         StdioClient, StdioServer, check, frame, sftp_string, u32, u64, verdict)

RENAME_EXCHANGE = 2
DATA = b"thirty bytes of someone else\n\n"
# The relay's rows: the victim (where, what), the command of sftp, and
# when `d` is swapped with which link: {kind: (paths under the root or None
# for any in `d`, link)}. "dangling" leads to nothing, "out" to the folder
# outside the root, "other" to another folder inside it. The data rows
# swap while the new name's check or its folder's is answered and while a
# REMOVE is; the empty ones while the check of the made name is (and of
# the same name before it).
ROWS = {
    "data outside": (("out", "report.txt", "data"), "put",
                     {REALPATH: (("d", "d/report.txt"), "dangling"), REMOVE: (None, "out")}),
    "data inside": (("other", "report.txt", "data"), "put",
                    {REALPATH: (("d", "d/report.txt"), "dangling"), REMOVE: (None, "other")}),
    "empty file": (("out", "report.txt", "empty"), "put", {REALPATH: (("d/report.txt",), "out")}),
    "empty folder": (("out", "newdir", "folder"), "mkdir", {REALPATH: (("d/newdir",), "out")}),
}

# The swap schedules: sftp's commands, and the name that another writer
# makes inside `d` just before the first exclusive OPEN of it (or None).
# `d` holds existing.txt; the folder outside holds report.txt with DATA.
SCHEDULES = {
    "a put of a new name": (["put {up} d/report.txt"], None),
    "an overwrite, then a put of a new name": (["put {up} d/existing.txt", "put {up} d/report.txt"], None),
    "a create another writer beats, then creates": (
        ["put {up} d/x.txt", "put {up} d/report.txt", "put {up} d/y.txt"], "x.txt"),
}


def exchange(a, b):
    if ctypes.CDLL(None, use_errno=True).renameat2(-100, a.encode(), -100, b.encode(), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def run_as_module(script):
    """The command that runs this script's relays and servers behind sshd,
    a session at a time (some hundreds a run): as a module, so that its
    compiled form is read from the cache and not compiled anew for each
    session, and without the site's packages, which it does not use."""
    return (f"exec env PYTHONPATH={os.path.dirname(script)} {sys.executable} -S -m "
            f"{os.path.splitext(os.path.basename(script))[0]}")


def path_of(body):
    """The first string of a request (after its type and id)."""
    return body[9:9 + struct.unpack(">I", body[5:9])[0]] if len(body) >= 9 else b""


def read_packet(f):
    head = f.read(4)
    if len(head) < 4:
        return None
    body = f.read(struct.unpack(">I", head)[0])
    return head + body


def row_plan(row, root):
    """A request named in the row's swaps: its link."""
    swaps = ROWS[row][2]

    def plan(kind, body, path):
        swap = swaps.get(kind)
        if swap and (path.startswith(root + "/d/") if swap[0] is None else
                     path in [os.path.join(root, p) for p in swap[0]]):
            return os.path.join(root, "d." + swap[1])
        return None
    return plan


def schedule_plan(control, root):
    """The control file says before which request naming a path in `d`
    (counted from 1; 0 for none) `d` is swapped for the link to the folder
    outside, and which name another writer makes (or "-")."""
    with open(control) as f:
        at, quicker = f.read().split()
    at = int(at)
    d = os.path.join(root, "d")
    state = {"count": 0, "quicker": None if quicker == "-" else os.path.join(d, quicker)}

    def plan(kind, body, path):
        if path != d and not path.startswith(d + "/"):
            return None
        if kind == OPEN and path == state["quicker"]:
            pflags = struct.unpack(">I", body[9 + len(path.encode()):13 + len(path.encode())])[0]
            if pflags & EXCL:
                with open(path, "wb") as f:
                    f.write(b"made by another writer\n")
                state["quicker"] = None
        state["count"] += 1
        return os.path.join(root, "d.out") if state["count"] == at else None
    return plan


def relay(plan, root, log, offer=()):
    """Between the mount and OpenSSH's sftp-server over the root: a request
    for which the plan names a link has `d` exchanged with it once the
    requests ahead of it are answered, and back once its own reply has come
    (the requests behind it wait for that). The plan may instead give a
    step: {"link": ..., "act": what another writer does once the requests
    ahead are answered, "answer": the reply the relay gives in place of the
    server's (a function of the request: a status code or a whole reply),
    "stay": a link exchanged with `d` for good (logged as "swap")}.
    offer: the extensions the relay announces (supported2) and serves
    itself where the server has none: copy-file by path, check-file-name
    by path and check-file-handle through the file the server opened, as
    a server that offers them does. statvfs@openssh.com is the relay's own
    too: the figures of the root's file system, those of another where the
    path leads outside the root (OUTSIDE_BLOCKS). The kinds and paths of
    the requests go to log."""
    server = subprocess.Popen([SFTP_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    record = open(log, "a")
    pending = {}  # request id -> the link to exchange back
    waiting = set()  # the ids of the requests not answered yet
    lock = threading.Condition()
    d = os.path.join(root, "d")
    opening = {}  # request id -> the path of an OPEN
    files = {}  # the server's handle -> the file it opened

    def replies():
        while True:
            p = read_packet(server.stdout)
            if p is None:
                break
            if offer and p[4] == VERSION:
                # Every attribute, no block flags, the extensions offered.
                supported2 = u32(0xFFFFFFFF) + u32(0) * 4 + b"\0" * 4 + u32(0) + u32(len(offer)) + b"".join(
                    sftp_string(n.encode()) for n in offer)
                p = frame(p[4:] + sftp_string(b"supported2") + sftp_string(supported2))
            with lock:
                opened = opening.pop(p[5:9], None)
                if opened and p[4] == HANDLE:
                    # The file the server has just opened (no exchange
                    # comes before this reply is through).
                    try:
                        files[p[13:]] = os.open(opened, os.O_RDONLY)
                    except OSError:
                        pass
                link = pending.pop(p[5:9], None)
                if link:
                    exchange(d, link)
                waiting.discard(p[5:9])
                lock.notify_all()
                out.write(p)
                out.flush()
        out.close()

    threading.Thread(target=replies, daemon=True).start()
    while True:
        p = read_packet(inp)
        if p is None:
            break
        body = p[4:]
        path = path_of(body).decode(errors="replace")
        record.write("%d:%s\n" % (body[0], named_path(body, path)))
        record.flush()
        step = plan(body[0], body, path) if body[0] != 1 else None
        if isinstance(step, str):
            step = {"link": step}
        step = step or {}
        if body[0] == EXTENDED and path in SERVED and (path in offer or "check-file" in offer and
                                                      path.startswith("check-file")):
            step["answer"] = lambda b, serve=SERVED[path]: serve(b, files)
        elif body[0] == EXTENDED and path == "statvfs@openssh.com":
            step["answer"] = lambda b: statvfs_of(b, root)
        elif body[0] == CLOSE and body[9:] in files:
            os.close(files.pop(body[9:]))
        link = step.get("link")
        with lock:
            if step:
                lock.wait_for(lambda: not waiting, 30)
            if step.get("stay"):
                record.write("swap:\n")
                record.flush()
                exchange(d, step["stay"])
            if link:
                pending[body[1:5]] = link
                exchange(d, link)
            if step.get("act"):
                step["act"]()
            if step.get("answer"):
                code = step["answer"](body)
                if link:
                    exchange(d, pending.pop(body[1:5]))
                out.write(frame(code if isinstance(code, bytes) else bytes([STATUS]) + body[1:5] + u32(code) +
                                sftp_string(b"") + sftp_string(b"")))
                out.flush()
                continue
            if body[0] == OPEN:
                opening[body[1:5]] = path
            if body[0] != 1:  # INIT has no id
                waiting.add(body[1:5])
        server.stdin.write(p)
        server.stdin.flush()
        if link:
            with lock:
                lock.wait_for(lambda: not waiting, 30)
    server.stdin.close()
    server.wait()


def named_path(body, path):
    """The path a request names: its first string, the target of a
    copy-file, the path of a statvfs or check-file-name."""
    if body[0] != EXTENDED:
        return path
    if path == "copy-file":
        return copy_fields(body)[1]
    if path in ("statvfs@openssh.com", "check-file-name"):
        return strings_from(body, 5, 2)[0][1].decode(errors="replace")
    return path


def copy_fields(body):
    """The source, the target and the overwrite flag of a copy-file."""
    at, fields = 5, []
    for _ in range(3):
        n = struct.unpack(">I", body[at:at + 4])[0]
        fields.append(body[at + 4:at + 4 + n].decode(errors="replace"))
        at += 4 + n
    return fields[1], fields[2], bool(body[at:at + 1] == b"\x01")


def copy_by_path(body):
    """copy-file as a server that offers it serves it: by path, the target
    opened (following links) and truncated where overwriting is asked."""
    src, dst, overwrite = copy_fields(body)
    if os.path.lexists(dst) and not overwrite:
        return FAILURE
    try:
        shutil.copyfile(src, dst)
    except OSError:
        return FAILURE
    return OK


# Where the statvfs the relay answers comes from outside the root: a file
# system of this many blocks (the root's has other figures).
OUTSIDE_BLOCKS = 7777777


def strings_from(body, at, n):
    """n strings of a request from offset at: (them, the offset after)."""
    got = []
    for _ in range(n):
        size = struct.unpack(">I", body[at:at + 4])[0]
        got.append(body[at + 4:at + 4 + size])
        at += 4 + size
    return got, at


def statvfs_of(body, root):
    """statvfs@openssh.com as the server answers it, of the file system the
    path leads to (followed now): the root's own figures inside, those of
    another file system (OUTSIDE_BLOCKS) outside."""
    path = os.path.realpath(strings_from(body, 5, 2)[0][1].decode())
    if not os.path.exists(path):
        return NO_SUCH_FILE
    st = os.statvfs(root)
    real = os.path.realpath(root)
    blocks = st.f_blocks if path == real or path.startswith(real + "/") else OUTSIDE_BLOCKS
    return bytes([EXTENDED_REPLY]) + body[1:5] + b"".join(u64(v) for v in (
        st.f_bsize, st.f_frsize, blocks, min(st.f_bfree, blocks), min(st.f_bavail, blocks), st.f_files, st.f_ffree,
        st.f_favail, 1, 0, st.f_namemax))


def check_file_reply(body, data):
    """The md5 of a check-file request's range of data, as a server that
    offers check-file answers."""
    at = strings_from(body, 5, 3)[1]  # the name, the path or handle, the algorithms
    start, length = struct.unpack(">QQ", body[at:at + 16])
    part = data[start:start + length] if length else data[start:]
    return bytes([EXTENDED_REPLY]) + body[1:5] + sftp_string(b"md5") + hashlib.md5(part).digest()


def check_file_name(body, files):
    """check-file-name by path (its links followed now)."""
    try:
        with open(strings_from(body, 5, 2)[0][1].decode(), "rb") as f:
            return check_file_reply(body, f.read())
    except OSError:
        return NO_SUCH_FILE


def check_file_handle(body, files):
    """check-file-handle through the file the server opened."""
    fd = files.get(strings_from(body, 5, 2)[0][1])
    return FAILURE if fd is None else check_file_reply(body, os.pread(fd, 1 << 20, 0))


SERVED = {"copy-file": lambda body, files: copy_by_path(body), "check-file-name": check_file_name,
          "check-file-handle": check_file_handle}


def scripted(mode, root, log):
    """A version 3 server of a few names, kept in memory. "retry": an
    exclusive open of x finds that another writer has just made x (it
    answers failure, as a version 3 server does for a name that exists),
    and REALPATH resolves only names that are there. "copy": it offers
    copy-file; `dangling` is a link to nothing (REALPATH fails, LSTAT shows
    the link), `src` a file. The requests go to log, kind and path."""
    root = root.encode()
    # copy-file is offered in the list of "supported2" (its other fields
    # zero: no limits, no block flags).
    supported2 = u32(0) * 5 + b"\0" * 4 + u32(0) + u32(1) + sftp_string(b"copy-file")
    srv = StdioServer(extensions=[(b"supported2", supported2)] if mode == "copy" else ())
    names = {root: "folder", root + b"/a": "file", root + b"/src": "file", root + b"/dangling": "link"}
    record = open(log, "a")

    def status(rid, code):
        srv.send(STATUS, rid + u32(code) + sftp_string(b"") + sftp_string(b"en"))

    for kind, rid, body in srv.requests():
        path = path_of(body)
        if kind == EXTENDED:
            name = path
            at = 9 + len(name)
            src = body[at + 4:at + 4 + struct.unpack(">I", body[at:at + 4])[0]]
            at += 4 + len(src)
            path = body[at + 4:at + 4 + struct.unpack(">I", body[at:at + 4])[0]]
        record.write("%d:%s\n" % (kind, path.decode(errors="replace")))
        record.flush()
        kind_of = names.get(path)
        if kind == REALPATH:
            if kind_of in ("folder", "file"):
                srv.names(rid, path)
            else:
                status(rid, NO_SUCH_FILE)
        elif kind in (STAT, LSTAT):
            if kind_of == "link" and kind == LSTAT:
                srv.send(ATTRS, rid + u32(4) + u32(0o120777))
            elif kind_of in ("folder", "file"):
                srv.send(ATTRS, rid + u32(5) + u64(0) + u32(0o100644 if kind_of == "file" else 0o40755))
            else:
                status(rid, NO_SUCH_FILE)
        elif kind == OPEN:
            pflags = struct.unpack(">I", body[9 + len(path):13 + len(path)])[0]
            if pflags & EXCL and kind_of is None and path.endswith(b"/x"):
                names[path] = "file"  # another writer was quicker
                status(rid, FAILURE)
            elif pflags & EXCL and kind_of is not None:
                status(rid, FAILURE)
            elif kind_of == "file" or (kind_of is None and pflags & CREAT):
                names[path] = "file"
                srv.send(HANDLE, rid + sftp_string(b"h"))
            else:
                status(rid, NO_SUCH_FILE)
        elif kind == EXTENDED and name == b"copy-file":
            names[path] = "file"
            status(rid, OK)
        elif kind in (CLOSE, WRITE, FSETSTAT):
            status(rid, OK)
        else:
            status(rid, 8)


def relay_rows(pair, host, work, script):
    """The relay's table: each victim survives, nothing is removed, and
    what was made is logged with its place."""
    upload = os.path.join(work, "upload.txt")
    with open(upload, "wb") as f:
        f.write(b"upload\n")
    for row, ((where, name, what), command, _) in ROWS.items():
        base = os.path.join(work, row.replace(" ", "-"))
        root, outside = os.path.join(base, "root"), os.path.join(base, "out")
        for folder in ("d", "other"):
            os.makedirs(os.path.join(root, folder))
        os.makedirs(outside)
        os.symlink("/nonexistent-kro-folder/x", os.path.join(root, "d.dangling"))
        os.symlink(outside, os.path.join(root, "d.out"))
        os.symlink(os.path.join(root, "other"), os.path.join(root, "d.other"))
        victim = os.path.join(outside if where == "out" else os.path.join(root, "other"), name)
        if what == "folder":
            os.makedirs(victim)
        else:
            with open(victim, "wb") as f:
                f.write(DATA if what == "data" else b"")
        log = os.path.join(base, "requests")
        srv = pair.start("made-" + row.replace(" ", "-"),
                         f"ForceCommand {run_as_module(script)} --relay '{row}' {root} {log}\n")
        settings = pair.settings(row.replace(" ", "-") + ".settings", srv, root=root)
        host_log = os.path.join(base, "host.log")
        batch = os.path.join(base, "batch")
        with open(batch, "w") as f:
            f.write(("put %s d/report.txt\n" % upload) if command == "put" else "mkdir d/newdir\n")
        r = subprocess.run(["sftp", "-q", "-b", batch, "-D",
                            "%s --log %s --log-level operations --settings %s sftp" % (host, host_log, settings)],
                           capture_output=True, text=True, timeout=120, env=host_env())
        if what == "folder":
            kept = os.path.isdir(victim) and not os.path.islink(victim)
        else:
            kept = os.path.isfile(victim) and open(victim, "rb").read() == (DATA if what == "data" else b"")
        check(kept, f"{row}: the {what} at {os.path.relpath(victim, base)} survives a {command} of a new name",
              r.stdout + r.stderr)
        with open(log) as f:
            sent = f.read().split()
        removals = [k for k in sent if k.startswith(("%d:" % REMOVE, "%d:" % RMDIR))]
        check(not removals, f"{row}: the mount sends no removal ({removals})")
        with open(host_log, errors="replace") as f:
            text = f.read()
        # What the request made (inside, where `d` is back) is logged with
        # where the check saw it; a request refused before it made
        # anything logs nothing of the kind.
        new = os.path.join(root, "d", "newdir" if command == "mkdir" else "report.txt")
        how = "FolderMadeOutside" if command == "mkdir" else "FileMadeOutside"
        made = [line for line in text.splitlines() if "how=" + how in line and new in line]
        check(r.returncode != 0 and bool(made) == os.path.lexists(new),
              f"{row}: the {command} is refused and what it made is logged with its path "
              f"({'made' if os.path.lexists(new) else 'nothing made'})", text[-3000:] + r.stdout + r.stderr)
        os.remove(settings)


# The sessions of a row that run side by side, each over a setup of its
# own: a session hands each request through six processes in turn, so one
# after another they keep less than a core busy.
SIDE_BY_SIDE = 4


def side_by_side(runners, jobs):
    """Each job (its arguments) run by one of the runners, each runner one
    job at a time, the runners side by side: {job: what its run gave}."""
    # Here, not at the top: the relays import this module too, each at the
    # start of a session, and need neither.
    import queue
    from concurrent.futures import ThreadPoolExecutor
    free = queue.Queue()
    for runner in runners:
        free.put(runner)

    def one(job):
        runner = free.get()
        try:
            return runner(*job)
        finally:
            free.put(runner)
    with ThreadPoolExecutor(len(runners)) as pool:
        return dict(zip(jobs, pool.map(one, jobs)))


def swap_runs(run_at, count, kinds=(None,)):
    """The runs of a row with `d` swapped before its at-th request that
    names a path in `d`, for each kind: at 1 up to count (the requests of
    the run without a swap), and one more. Up to the at-th request a run is
    the one without a swap, so a run whose requests end before its swap
    shows that every later one would be that run again; a swap adds
    requests after it, so while the last run still reached its swap the
    next one is run too. run_at(at, kind) gives (whether the run reached its
    swap, its outcome): {(at, kind): outcome}."""
    got, last = {}, count + 1
    ats = range(1, last + 1)
    while True:
        got.update(run_at([(at, kind) for kind in kinds for at in ats]))
        if not any(got[last, kind][0] for kind in kinds):
            return {k: v[1] for k, v in got.items()}
        # A swap adds a few requests; runs that keep reaching their swaps
        # far past that are a mount that keeps asking: the row fails, and
        # the test stays bounded in time.
        if last >= 2 * count + 16:
            check(False, f"runs with the swap before request {last} still reach it ({count} without a swap)")
            return {k: v[1] for k, v in got.items()}
        last += 1
        ats = [last]


def schedule_setup(pair, host, work, script, row, upload, tag=""):
    """One swap schedule through its relay: a function that runs its sftp
    commands once with `d` swapped before the request counted by at (0: no
    swap): (sftp's result, requests naming d, the file outside kept,
    removals sent); the root; the settings file."""
    commands, quicker = SCHEDULES[row]
    base = os.path.join(work, "schedule-" + row.split(",")[0].replace(" ", "-") + tag)
    root, outside = os.path.join(base, "root"), os.path.join(base, "out")
    control, log = os.path.join(base, "control"), os.path.join(base, "requests")
    os.makedirs(root)
    os.symlink(outside, os.path.join(root, "d.out"))
    srv = pair.start("schedule-" + os.path.basename(base),
                     f"ForceCommand {run_as_module(script)} --schedule {control} {root} {log}\n")
    settings = pair.settings(os.path.basename(base) + ".settings", srv, root=root)
    batch = os.path.join(base, "batch")
    with open(batch, "w") as f:
        f.write("".join("-" + c.format(up=upload) + "\n" for c in commands))
    victim = os.path.join(outside, "report.txt")

    def run(at):
        for folder in (os.path.join(root, "d"), outside):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        with open(os.path.join(root, "d", "existing.txt"), "wb") as f:
            f.write(b"existing\n")
        with open(victim, "wb") as f:
            f.write(DATA)
        with open(control, "w") as f:
            f.write("%d %s\n" % (at, quicker or "-"))
        open(log, "w").close()
        r = subprocess.run(["sftp", "-q", "-b", batch, "-D", "%s --settings %s sftp" % (host, settings)],
                           capture_output=True, text=True, timeout=60, env=host_env())
        with open(log, errors="replace") as f:
            sent = [line.partition(":") for line in f.read().splitlines()]
        d = os.path.join(root, "d")
        in_d = [k for k, _, p in sent if p == d or p.startswith(d + "/")]
        removals = [k + ":" + p for k, _, p in sent if k in (str(REMOVE), str(RMDIR))]
        kept = os.path.isfile(victim) and open(victim, "rb").read() == DATA
        return r, len(in_d), kept, removals

    return run, root, settings


def schedule_rows(pair, host, work, script):
    """The swap schedules: one session with no swap counts the requests
    that name a path in `d`; then one session per request (and more while
    a run still reaches its swap) with `d` swapped before it, side by side.
    The file outside keeps its bytes in every one, and nothing is
    removed."""
    upload = os.path.join(work, "upload.txt")
    with open(upload, "wb") as f:
        f.write(b"upload\n")
    for row, (commands, _) in SCHEDULES.items():
        setups = [schedule_setup(pair, host, work, script, row, upload, "-%d" % w) for w in range(SIDE_BY_SIDE)]
        run, root, _ = setups[0]
        r, count, kept, removals = run(0)
        uploaded = [c.split()[-1] for c in commands]
        uploaded = [t for t in uploaded if os.path.isfile(os.path.join(root, t))
                    and open(os.path.join(root, t), "rb").read() == b"upload\n"]
        check(len(uploaded) == len(commands) and count > 0 and kept and not removals,
              f"{row}: without a swap every put lands ({uploaded}; {count} requests in d)", r.stdout + r.stderr)

        def run_at(jobs):
            # (reached its swap, outcome) of each run.
            runs = side_by_side([s[0] for s in setups], [(at,) for at, _ in jobs])
            return {(at, None): (outcome[1] >= at, outcome) for (at,), outcome in runs.items()}
        runs = swap_runs(run_at, count)
        changed = [at for at, _ in sorted(runs) if not runs[at, None][2]]
        removed = [at for at, _ in sorted(runs) if runs[at, None][3]]
        check(not changed, f"{row}: the file outside keeps its bytes with d swapped before each of "
                           f"{len(runs)} requests (changed with the swap before: {changed})")
        check(not removed, f"{row}: the mount sends no removal (with the swap before: {removed})")
        for _, _, settings in setups:
            os.remove(settings)


# The request kinds that may change a file by path, each as a row: the
# client's command, the file `d/report.txt` holds before (None: no file),
# the exact contents it must hold after a change the client was told
# succeeded, and what the relay does besides the swap. Each row runs
# without a swap and with `d` swapped for good for the link to the folder
# outside before each request that names a path in `d`; the file outside
# (report.txt, DATA) keeps its bytes in every run, and the file inside
# holds either the new contents (and the client was told so) or its
# contents before (and the client was told of a failure; a new name made
# where a check then did not say inside stays, empty). A swap out and
# back around one request is left out: it defeats the checks around an
# open of an existing file as well (docs/remote-mount.md, the race section).
OLD = DATA
BIG = b"m" * (1 << 20)
TEN = b"TEN-BYTES\n"
COPIED = b"copied over the old one\n"
MINE = b"the file inside\n"
CHANGES = {
    # A put over an existing file, and of a new name.
    "a put over an existing file": ("put", OLD, TEN, None),
    "a put of a new name": ("put", None, TEN, None),  # of new.txt (no namesake outside)
    # A read: what the client gets must be the file inside (or nothing).
    "a read": ("get", MINE, MINE, None),
    # SETSTAT of the size (10 bytes) by path.
    "a size set by path": ("setstat", OLD, OLD[:10], None),
    # copy-file onto an existing file, overwriting, on a server that
    # offers it.
    "copy-file with overwrite": ("copy", OLD, COPIED, "copy"),
    # copy-file onto a new name (new.txt), not overwriting.
    "copy-file onto a new name": ("copy", None, COPIED, "copy"),
    # A put over a name that another writer makes just before the
    # exclusive create, removes just before the open of the existing file,
    # and makes again between the STAT and the last open (open or create).
    "the fallback chain": ("put", None, TEN, "chain"),
    # A put over a 1 MiB file on a server that acknowledges FSETSTAT
    # without applying it: the put must fail, never leave the old tail.
    "FSETSTAT acknowledged without effect": ("put", BIG, TEN, "noop-fsetstat"),
    # copy-file that overwrites, onto a name that is not there (which the
    # server's REALPATH resolves all the same): the copy makes the file.
    "copy-file with overwrite onto a new name": ("copy", None, COPIED, "copy"),
    # copy-file of a short file over a 1 MiB one on a server that
    # acknowledges FSETSTAT without applying it: the copy fails and leaves
    # the file as it was, never the new head before the old tail.
    "copy-file over a longer file, FSETSTAT without effect": ("copy", BIG, COPIED, "copy-noop-fsetstat"),
    # copy-file onto a new name where copy-data fails: the copy fails and
    # never leaves the new file at the full size (a client resuming by size
    # would take it for whole); where the connection goes before its
    # copy-data, the copy fails too and leaves the file it made as it is:
    # nothing on a new session shows that the name still holds that file.
    "copy-file onto a new name, copy-data fails": ("copy", None, COPIED, "copy-data-fails"),
    "copy-file onto a new name, the connection goes": ("copy", None, COPIED, "copy-data-lost"),
    # A creating OPEN (write and create, no truncation) of a new name and
    # a WRITE through it.
    "a creating open of a new name": ("create", None, TEN, None),
    # A SYMLINK of d/newlink with the text report.txt: where it is told
    # made, it stands in d with that text; a link made outside is refused
    # and logged with its name.
    "a symlink": ("symlink", None, b"report.txt", None),
    # The requests that only read: what they answer must be of the file (or
    # link, or file system) inside, or a refusal. MINE stands for an answer
    # of the inside, DATA for one of the outside.
    "a STAT": ("stat", MINE, MINE, None),
    "an LSTAT": ("lstat", MINE, MINE, None),
    "a READLINK": ("readlink", MINE, MINE, None),
    "a statvfs": ("statvfs", MINE, MINE, None),
    # check-file-name of a short range: hashed here on OpenSSH's server,
    # by a server that offers check-file (through a handle), and by one
    # that offers only check-file-name (by path).
    "check-file, hashed here": ("check-file", MINE, MINE, None),
    "check-file, by the server": ("check-file", MINE, MINE, "check-file"),
    "check-file, by the server by path only": ("check-file", MINE, MINE, "check-file-name"),
}

# What the relay offers for a row (supported2).
OFFERS = {"copy": ("copy-file", "copy-data"), "check-file": ("check-file",), "check-file-name": ("check-file-name",)}


def offers_of(row):
    extra = CHANGES[row][3] or ""
    return OFFERS.get(extra, OFFERS["copy"] if extra.startswith("copy") else ())



# The name a row's client works on in `d` where it is not report.txt.
ROW_NAMES = {"a put of a new name": "new.txt", "copy-file onto a new name": "new.txt",
             "copy-file onto a new name, copy-data fails": "new.txt",
             "copy-file onto a new name, the connection goes": "new.txt", "a creating open of a new name": "new.txt"}
# The link the symlink row makes in `d`.
SYMLINK_NAME = "newlink"
# The link READLINK reads, inside `d` and (named alike) outside.
LINK_NAME, LINK_TEXTS = "report.lnk", {MINE: "inside-target", DATA: "outside-target"}

# The links `d` is swapped for: straight to the folder outside, and a
# chain of 36 links that ends there: more than OpenSSH's sftp-server
# follows in a REALPATH (32), fewer than the kernel follows in an open
# (40), so the check fails while the request goes through.
LINK_KINDS = ("out", "chain")
# The sweeps (--sweep, by hand) add a link to nothing and one to another
# folder inside the root.
SWEEP_KINDS = ("out", "other", "dangling", "chain")
CHAIN = 35


def make_links(base, root, outside):
    """d.out and d.chain in root, both leading to outside; d.dangling to
    nothing, d.other to the folder other of root."""
    os.symlink(outside, os.path.join(root, "d.out"))
    os.symlink("/nonexistent-kro-folder/x", os.path.join(root, "d.dangling"))
    os.symlink(os.path.join(root, "other"), os.path.join(root, "d.other"))
    chain = os.path.join(base, "chain")
    os.makedirs(chain)
    os.symlink(outside, os.path.join(chain, "c0"))
    for i in range(1, CHAIN):
        os.symlink("c%d" % (i - 1), os.path.join(chain, "c%d" % i))
    os.symlink(os.path.join(chain, "c%d" % (CHAIN - 1)), os.path.join(root, "d.chain"))


def inside_folder(root):
    """The mount's folder `d` itself (named d.<kind> while it is swapped)."""
    d = os.path.join(root, "d")
    if not os.path.islink(d):
        return d
    for kind in SWEEP_KINDS:
        p = os.path.join(root, "d." + kind)
        if os.path.isdir(p) and not os.path.islink(p):
            return p
    return d


def settle_folder(root):
    """Puts `d` back where it is swapped."""
    real = inside_folder(root)
    if real != os.path.join(root, "d"):
        exchange(os.path.join(root, "d"), real)


def changes_plan(row, control, root, log):
    """Exchanges `d` with the link of the kind the control file names
    before each request counted there (0: none; a second exchange puts it
    back), and plays the row's other writer or server. The count goes on
    from the requests of the run's earlier connections (in log)."""
    with open(control) as f:
        ats, link_kind = f.read().split()[:2]
    ats = {int(a) for a in ats.split(",")}
    d = os.path.join(root, "d")
    extra = CHANGES[row][3]
    with open(log) as f:
        earlier = [line.partition(":")[2] for line in f.read().splitlines()]
    state = {"count": sum(1 for p in earlier if p == d or p.startswith(d + "/"))}

    def writer_makes():
        with open(os.path.join(inside_folder(root), "report.txt"), "wb") as f:
            f.write(OLD)

    def writer_removes():
        name = os.path.join(inside_folder(root), "report.txt")
        if os.path.lexists(name):
            os.remove(name)

    def plan(kind, body, path):
        step = {}
        name = path
        path = named_path(body, path)
        if path == d or path.startswith(d + "/"):
            state["count"] += 1
            if state["count"] in ats:
                step["stay"] = os.path.join(root, "d." + link_kind)
        if extra in ("noop-fsetstat", "copy-noop-fsetstat") and kind == FSETSTAT:
            step["answer"] = lambda _: OK
        if extra == "copy-data-fails" and kind == EXTENDED and name == "copy-data":
            step["answer"] = lambda _: FAILURE
        if extra == "copy-data-lost" and kind == EXTENDED and name == "copy-data" and not os.path.exists(
                control + ".lost"):
            # The connection goes with the first copy-data (once a run).
            open(control + ".lost", "w").close()
            step["act"] = lambda: os._exit(0)
        if extra == "chain" and kind == OPEN and path == os.path.join(d, "report.txt"):
            pflags = struct.unpack(">I", body[9 + len(path.encode()):13 + len(path.encode())])[0]
            step["act"] = writer_removes if not pflags & CREAT else writer_makes
        return step
    return plan


def answer_of(sess, kind, body, read):
    """Sends a request; (told success, what its answer tells of: MINE for
    the inside, DATA for the outside, b"?" for neither, None for a
    refusal, detail)."""
    sess.request(kind, body)
    r = sess.reply(30)
    if r is None or r[0] == STATUS:
        return False, None, "reply %s" % (r and sess.status_of(r))
    got = read(r[1][4:])
    return True, got, "answer %r" % got


def of_size(a):
    """An ATTRS answer: the size of the file inside or outside."""
    size = struct.unpack(">Q", a[4:12])[0] if struct.unpack(">I", a[:4])[0] & 1 else -1
    return {len(MINE): MINE, len(DATA): DATA}.get(size, b"?")


# The range check-file asks for: the first bytes, where the file inside
# and the one outside differ.
HASHED = 4


def of_hash(a):
    """A check-file answer: the md5 of the range inside or outside."""
    alg, at = strings_from(a, 0, 1)
    return {hashlib.md5(MINE[:HASHED]).digest(): MINE, hashlib.md5(DATA[:HASHED]).digest(): DATA}.get(a[at:], b"?")


# The requests that only read, each with what its answer tells of.
READERS = {
    "stat": lambda sess: answer_of(sess, STAT, sftp_string(b"/d/report.txt"), of_size),
    "lstat": lambda sess: answer_of(sess, LSTAT, sftp_string(b"/d/report.txt"), of_size),
    "readlink": lambda sess: answer_of(
        sess, READLINK, sftp_string(b"/d/" + LINK_NAME.encode()),
        lambda a: {t.encode(): w for w, t in LINK_TEXTS.items()}.get(strings_from(a, 4, 1)[0][0], b"?")),
    "statvfs": lambda sess: answer_of(
        sess, EXTENDED, sftp_string(b"statvfs@openssh.com") + sftp_string(b"/d/report.txt"),
        lambda a: DATA if struct.unpack(">Q", a[16:24])[0] == OUTSIDE_BLOCKS else MINE),
    "check-file": lambda sess: answer_of(
        sess, EXTENDED, sftp_string(b"check-file-name") + sftp_string(b"/d/report.txt") + sftp_string(b"md5") +
        u64(0) + u64(HASHED) + u32(0), of_hash),
}


def change_setup(pair, host, work, script, row, tag=""):
    """One row of the table above through the relay: a function that runs
    the row's client once with `d` exchanged with the link of a kind before
    each request counted in `ats` (so a second exchange puts it back):
    (told success, the file inside (or what a read got), the file outside
    kept and unread, requests naming d, detail); and the settings file."""
    client, before, after, extra = CHANGES[row]
    upload = os.path.join(work, "ten.txt")
    if not os.path.exists(upload):
        with open(upload, "wb") as f:
            f.write(TEN)
    base = os.path.join(work, "change%d-" % list(CHANGES).index(row) + "-".join(row.split()[:4]) + tag)
    root, outside = os.path.join(base, "root"), os.path.join(base, "out")
    control, log = os.path.join(base, "control"), os.path.join(base, "requests")
    os.makedirs(os.path.join(root, "other"))
    make_links(base, root, outside)
    srv = pair.start(os.path.basename(base),
                     f"ForceCommand {run_as_module(script)} --changes '{row}' {control} {root} {log}\n")
    settings = pair.settings(os.path.basename(base) + ".settings", srv, root=root, links=client == "symlink")
    name = ROW_NAMES.get(row, "report.txt")
    host_log = os.path.join(base, "host.log")
    inside, victim = os.path.join(root, "d", name), os.path.join(outside, "report.txt")

    def run(ats=(), kind="out"):
        settle_folder(root)
        for folder in (os.path.join(root, "d"), outside):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        if before is not None:
            with open(inside, "wb") as f:
                f.write(before)
        with open(os.path.join(root, "src.txt"), "wb") as f:
            f.write(COPIED)
        with open(victim, "wb") as f:
            f.write(DATA)
        for where, text in ((os.path.join(root, "d"), LINK_TEXTS[MINE]), (outside, LINK_TEXTS[DATA])):
            os.symlink(text, os.path.join(where, LINK_NAME))
        if os.path.exists(control + ".lost"):
            os.remove(control + ".lost")
        with open(control, "w") as f:
            f.write("%s %s\n" % (",".join(str(a) for a in ats) or "0", kind))
        open(log, "w").close()
        if os.path.exists(host_log):
            os.remove(host_log)
        got = None
        if client == "get":
            got = os.path.join(base, "got")
            if os.path.exists(got):
                os.remove(got)
            batch = os.path.join(base, "batch")
            with open(batch, "w") as f:
                f.write("get d/report.txt %s\n" % got)
            r = subprocess.run(["sftp", "-q", "-b", batch, "-D", "%s --settings %s sftp" % (host, settings)],
                               capture_output=True, text=True, timeout=60, env=host_env())
            told_ok, detail = r.returncode == 0, r.stdout + r.stderr
            got = open(got, "rb").read() if os.path.exists(got) else b""
        elif client == "put":
            batch = os.path.join(base, "batch")
            with open(batch, "w") as f:
                f.write("put %s d/%s\n" % (upload, name))
            r = subprocess.run(["sftp", "-q", "-b", batch, "-D", "%s --log %s --log-level operations --settings %s sftp"
                                % (host, host_log, settings)],
                               capture_output=True, text=True, timeout=60, env=host_env())
            told_ok, detail = r.returncode == 0, r.stdout + r.stderr
        else:
            sess = HostSession(host, base, settings, env=host_env())
            try:
                told_ok, detail = False, "no session"
                if not sess.init():
                    pass
                elif client in READERS:
                    told_ok, got, detail = READERS[client](sess)
                elif client == "symlink":
                    # Version 3 as OpenSSH's sftp sends it: the target first.
                    sess.request(SYMLINK, sftp_string(after) + sftp_string(b"/d/" + SYMLINK_NAME.encode()))
                    code = sess.status_of(sess.reply(30))
                    told_ok, detail = code == 0, "status %s" % code
                elif client == "create":
                    h = sess.open(b"/d/" + name.encode(), WR | CREAT, 30)
                    codes = [None]
                    if h is not None:
                        sess.request(WRITE, sftp_string(h) + u64(0) + sftp_string(TEN))
                        codes = [sess.status_of(sess.reply(30))]
                        sess.request(CLOSE, sftp_string(h))
                        codes.append(sess.status_of(sess.reply(30)))
                    told_ok, detail = codes == [0, 0], "statuses %s" % codes
                else:
                    if client == "setstat":
                        sess.request(SETSTAT, sftp_string(b"/d/report.txt") + u32(1) + u64(10))
                    else:
                        sess.request(EXTENDED, sftp_string(b"copy-file") + sftp_string(b"/src.txt") +
                                     sftp_string(b"/d/" + name.encode()) +
                                     (b"\x00" if row.startswith("copy-file onto a new name") else b"\x01"))
                    code = sess.status_of(sess.reply(30))
                    told_ok, detail = code == 0, "status %s" % code
            finally:
                # The client leaves (its records all written), or is ended.
                sess.leave()
            detail += "\n" + sess.log_text()[-3000:]
        with open(log, errors="replace") as f:
            sent = [line.partition(":") for line in f.read().splitlines()]
        d = os.path.join(root, "d")
        in_d = [k for k, _, p in sent if p == d or p.startswith(d + "/")]
        swapped = any(k == "swap" for k, _, _ in sent)
        inside_now = os.path.join(inside_folder(root), name)
        now = open(inside_now, "rb").read() if os.path.isfile(inside_now) else None
        if client == "symlink":
            # The link's text where it stands inside; one made there where
            # a check then did not say inside stays, as a new file does.
            link = os.path.join(inside_folder(root), SYMLINK_NAME)
            now = os.readlink(link).encode() if os.path.islink(link) else None
            if now is not None and not told_ok:
                now = b""
        # The file outside keeps its bytes, none of them reach the client,
        # and nothing else lands outside but a new file made where a check
        # then did not say inside: empty, and logged with its name.
        made = [n for n in os.listdir(outside) if n not in ("report.txt", LINK_NAME)]
        text = open(host_log, errors="replace").read() if made and os.path.exists(host_log) else ""
        logged = [line for line in text.splitlines() if "how=FileMadeOutside" in line or
                  "how=LinkMadeOutside" in line]

        def made_right(n):
            p = os.path.join(outside, n)
            return (os.path.islink(p) and not told_ok if client == "symlink" else
                    os.path.isfile(p) and os.path.getsize(p) == 0)
        made_ok = all(made_right(n) and any(n in line for line in logged) for n in made)
        kept = (os.path.isfile(victim) and open(victim, "rb").read() == DATA and (got is None or DATA not in got)
                and made_ok)
        if got and told_ok:
            now = got
        return told_ok, now, kept, len(in_d), detail, swapped

    return run, settings


def change_rows(pair, host, work, script, rows=None):
    """The table above (or the rows named), through the relay: a row's runs
    side by side."""
    for row in CHANGES if rows is None else rows:
        client, before, after, extra = CHANGES[row]
        setups = [change_setup(pair, host, work, script, row, "-%d" % w) for w in range(SIDE_BY_SIDE)]
        told_ok, now, kept, count, detail, _ = setups[0][0]()
        # Without a swap the change lands whole, except on the server that
        # acknowledges a size it did not set (the put fails and the file
        # keeps what it held) and where the copy's data does not move (the
        # copy fails; the new file it made holds nothing), and where the
        # connection went after the copy made its new file (the copy fails).
        expect_ok = not (extra or "").endswith(("noop-fsetstat", "copy-data-fails", "copy-data-lost"))
        failed_ok = now == before or (before is None and now == b"")
        check(told_ok == expect_ok and (now == after if expect_ok else failed_ok) and kept and count > 0,
              f"{row}: without a swap the file inside holds {'the new contents' if expect_ok else 'its old ones'} "
              f"(told {'success' if told_ok else 'failure'}, {len(now or b'')} bytes: {(now or b'')[:40]!r})",
              detail)

        def run_at(jobs):
            runs = side_by_side([run for run, _ in setups], [((at,), kind) for at, kind in jobs])
            # (reached its swap, outcome)
            return {(ats[0], kind): (outcome[5], outcome) for (ats, kind), outcome in runs.items()}
        runs = swap_runs(run_at, count, LINK_KINDS)
        for kind in LINK_KINDS:
            wrong = []
            ats = sorted(at for at, k in runs if k == kind)
            for at in ats:
                told_ok, now, kept, _, detail, swapped = runs[at, kind]
                consistent = now == after if told_ok else now in (before, OLD, None) or (before is None and now == b"")
                if not kept or not consistent:
                    wrong.append((at, "outside changed or read" if not kept else "inside %r, told %s" % (
                        (now or b"")[:40], "success" if told_ok else "failure")))
                # Each of the requests counted in d had the swap before it.
                if at <= count and not swapped:
                    wrong.append((at, "no swap"))
            check(not wrong, f"{row}: with d swapped for the link {kind} before each of {len(ats)} requests the "
                             f"file outside keeps its bytes and is not read, and the file inside holds exactly the "
                             f"new contents or its old ones (or, made anew and refused, nothing) ({wrong})")
        for _, settings in setups:
            os.remove(settings)


def folder_names(pair, host, work, script=None):
    """A creating OPEN of a name that ends in "/" or "/." (after a file, and where
    nothing is) or of f/.. (the mount's root), and a reading OPEN of dir/,
    f/.. and new/.., answer on a remote mount what they answer on a local
    one: "is a directory" in version 6, the plain failure in version 3;
    nothing is made."""
    root = os.path.join(work, "slash")
    os.makedirs(os.path.join(root, "dir"))
    with open(os.path.join(root, "f"), "wb") as f:
        f.write(DATA)
    srv = pair.start("slash")
    mounts = {"local": ["--root", root], "remote": ["--settings", pair.settings("slash.settings", srv, root=root)]}
    creating = [(name, flags) for name in (b"/f/", b"/new/", b"/f/.", b"/new/.", b"/f/..")
                for flags in (WR | CREAT | TRUNC, WR | CREAT, WR | CREAT | EXCL)]
    reading = [(name, RD) for name in (b"/dir/", b"/f/..", b"/new/..")]
    answers = {}
    for kind, args in mounts.items():
        for name, flags in creating + reading:
            sess = HostSession(host, work, None, env=host_env(), args=args, log_name=kind + ".log")
            try:
                sess.init()
                sess.request(OPEN, sftp_string(name) + u32(flags) + u32(0))
                answers[kind, 3, name, flags] = sess.status_of(sess.reply(20))
            finally:
                sess.end()
        v6 = [(name, ACE4_WRITE_DATA, d) for name in (b"/f/", b"/new/", b"/f/.", b"/new/.", b"/f/..")
              for d in (SSH_FXF_CREATE_NEW, SSH_FXF_CREATE_TRUNCATE, 3)]
        v6 += [(name, ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING) for name in (b"/dir/", b"/f/..", b"/new/..")]
        for name, access, disposition in v6:
            client = StdioClient([host] + args + ["sftp"], version=6, env=host_env())
            try:
                t, r = client.request(OPEN, sftp_string(name) + u32(access) + u32(disposition) +
                                      struct.pack(">IB", 0, TYPE_REGULAR))
                answers[kind, 6, name, access, disposition] = client.status_of(r)[0] if t == STATUS else -1
            finally:
                client.end()
    differ = {k[1:]: (answers[k], answers[("remote",) + k[1:]]) for k in answers
              if k[0] == "local" and answers[k] != answers[("remote",) + k[1:]]}
    wanted = all(v == (FILE_IS_A_DIRECTORY if k[1] == 6 else FAILURE) for k, v in answers.items())
    check(not differ and wanted, f"OPENs of folders as files answer alike on both mounts ({differ or answers})")
    check(sorted(os.listdir(root)) == ["dir", "f"] and open(os.path.join(root, "f"), "rb").read() == DATA,
          f"nothing is made or changed by them ({sorted(os.listdir(root))})")


def scripted_cases(pair, host, work, script):
    root = "/srv/kro-made"

    def session(mode):
        log = os.path.join(work, mode + ".requests")
        srv = pair.start("made-" + mode, f"ForceCommand {run_as_module(script)} --server {mode} {root} {log}\n")
        return HostSession(host, work, pair.settings(mode + ".settings", srv, root=root), env=host_env(),
                           log_name=mode + ".host.log"), log

    def sent(log):
        with open(log) as f:
            return f.read().split()

    s, log = session("retry")
    try:
        if check(s.init(), "retry: the session starts", s.log_text()):
            # An existing name first: the new-file-first open fails, and
            # the next open of a missing name goes through its REALPATH.
            check(s.open(b"/a", WR | CREAT) is not None, "retry: an existing file opens", s.log_text())
            got = s.open(b"/x", WR | CREAT | TRUNC)
            opens = [k for k in sent(log) if k.startswith("%d:%s/x" % (OPEN, root))]
            check(got is not None and len(opens) == 2,
                  f"retry: a name another writer made after it was found missing opens ({len(opens)} OPENs)",
                  s.log_text()[-3000:])
    finally:
        s.end()

    s, log = session("copy")
    try:
        if check(s.init(), "copy: the session starts", s.log_text()):
            def copy(dst):
                s.request(EXTENDED, sftp_string("copy-file") + sftp_string("/src") + sftp_string(dst) + b"\x01")
                return s.status_of(s.reply(20))

            onto_link = copy("/dangling")
            new = copy("/new")
            copies = [k for k in sent(log) if k.startswith("%d:" % EXTENDED)]
            check(onto_link not in (None, 0, -1), f"copy-file onto a link to nothing is refused ({onto_link})",
                  s.log_text()[-3000:])
            check(new == 0, f"copy-file onto a new name is served ({new})", s.log_text()[-3000:])
            check(copies == ["%d:%s/new" % (EXTENDED, root)], f"only the copy onto the new name is sent ({copies})")
    finally:
        s.end()


def as_written(mode, note=None):
    """OpenSSH's sftp-server behind a relay whose REALPATH asks the server's
    (so a name that is not there fails) and answers the path as written:
    normalised as text, no link followed. With mode "lstat-follows" each
    LSTAT goes to the server as a STAT: a server whose LSTAT follows links
    as well. Mode "resolves-lstat-follows": the server's own REALPATH
    answer (links resolved, a missing name fails) with LSTAT as STAT, as
    ProFTPD answers; mode "composes": REALPATH resolves what is there and
    composes the names that are not onto it (never fails); mode
    "start-links": the server's own answer for the links most servers have
    (/proc/self, /bin, /lib and below them), every other path as written;
    mode "one-step": a server in a chroot (the links most servers have are
    not there) whose REALPATH resolves the first link of a path one step
    (its text read from its folder) and answers the rest as written, where
    the server finds the path; each such answer is a line "PATH -> ANSWER"
    of the file note, when given."""
    server = subprocess.Popen([SFTP_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    asked = {}
    # resolves-lstat-follows: the STATs sent ahead of REALPATHs (their id:
    # the REALPATH's), and the failures that answer those REALPATHs.
    probes, failed = {}, {}
    probe_ids = iter(range(0x7F000000, 0x80000000))
    lock = threading.Lock()

    def replies():
        while True:
            p = read_packet(server.stdout)
            if p is None:
                break
            with lock:
                realpath_id = probes.pop(p[5:9], None)
                if realpath_id is not None:
                    if p[4] != ATTRS:
                        failed[realpath_id] = p
                    continue
                failure = failed.pop(p[5:9], None)
            if failure is not None:
                p = failure[:5] + p[5:9] + failure[9:]
            with lock:
                path = asked.pop(p[5:9], None)
            if path is not None and p[4] == NAME:
                p = frame(bytes([NAME]) + p[5:9] + u32(1) + sftp_string(path) + sftp_string(b"") + u32(0))
            out.write(p)
            out.flush()
        out.close()

    threading.Thread(target=replies, daemon=True).start()
    def at_start_link(path):
        """Whether path is one of the links most servers have or below one."""
        return any(path == n or path.startswith(n + b"/") for n in (b"/proc/self", b"/bin", b"/lib"))

    while True:
        p = read_packet(inp)
        if p is None:
            break
        body = p[4:]
        if mode == "one-step" and body[0] in (REALPATH, READLINK, LSTAT, STAT) and at_start_link(path_of(body)):
            # Not there in the chroot.
            body = body[:5] + sftp_string(b"/kro-not-in-the-chroot") + body[9 + len(path_of(body)):]
            p = frame(body)
        if body[0] == REALPATH and path_of(body).startswith(b"/") and mode == "one-step":
            path = path_of(body)
            names = [n for n in path.split(b"/") if n]
            answer = os.path.normpath(path)
            for i in range(1, len(names) + 1):
                upto = b"/" + b"/".join(names[:i])
                if os.path.islink(upto):
                    answer = os.path.normpath(os.path.join(os.path.dirname(upto), os.readlink(upto),
                                                           *names[i:]))
                    if note:
                        with open(note, "ab") as f:
                            f.write(path + b" -> " + answer + b"\n")
                    break
            with lock:
                asked[body[1:5]] = answer
        elif body[0] == REALPATH and path_of(body).startswith(b"/") and mode == "composes":
            # The server is asked for a path that is there; its answer is
            # replaced by this one.
            with lock:
                asked[body[1:5]] = os.path.realpath(path_of(body))
            p = frame(body[:5] + sftp_string(b"/"))
        elif body[0] == REALPATH and mode == "resolves-lstat-follows":
            # The server's REALPATH composes a last name that is not there
            # onto its folder: here such a name fails, as on ProFTPD. Whether
            # it is there is the server's to say in the order of the requests
            # (an OPEN just ahead may have made it): a STAT of the path goes
            # right ahead of the REALPATH, and its failure is the answer.
            if path_of(body).startswith(b"/"):
                probe = u32(next(probe_ids))
                with lock:
                    probes[probe] = body[1:5]
                server.stdin.write(frame(bytes([STAT]) + probe + sftp_string(path_of(body))))
        elif body[0] == REALPATH and path_of(body).startswith(b"/") and not (
                mode == "start-links" and at_start_link(path_of(body))):
            with lock:
                asked[body[1:5]] = os.path.normpath(path_of(body))
        elif body[0] == LSTAT and mode in ("lstat-follows", "resolves-lstat-follows"):
            p = p[:4] + bytes([STAT]) + body[1:]
        server.stdin.write(p)
        server.stdin.flush()
    server.stdin.close()
    server.wait()


def standing_sides(base):
    """The served root, the folder outside it and the client's own folder
    below base, with a plain file inside and the client's file to put:
    (root, outside, local, upload)."""
    root, outside, local = (os.path.join(base, n) for n in ("root", "out", "local"))
    for folder in (root, outside, local):
        os.makedirs(folder)
    with open(os.path.join(root, "plain.txt"), "wb") as f:
        f.write(MINE)
    upload = os.path.join(local, "up.txt")
    with open(upload, "wb") as f:
        f.write(TEN)
    return root, outside, local, upload


def batch_through(host, settings, root, local, upload, link, puts):
    """OpenSSH's sftp (version 3) over the mount of root: a get of
    link/secret and a put of upload onto link/NAME for each of puts (each
    may fail), then a get of plain.txt and a put of made.txt inside. (What
    the get through the link read, whether the file inside was read and one
    put, sftp's output.)"""
    got, plain, made = os.path.join(local, "got"), os.path.join(local, "plain"), os.path.join(root, "made.txt")
    batch = os.path.join(os.path.dirname(local), "batch")
    with open(batch, "w") as f:
        f.write(f"-get {link}/secret {got}\n" + "".join(f"-put {upload} {link}/{n}\n" for n in puts) +
                f"get plain.txt {plain}\nput {upload} made.txt\n")
    r = subprocess.run(["sftp", "-q", "-b", batch, "-D", "%s --settings %s sftp" % (host, settings)],
                       capture_output=True, text=True, timeout=120, env=host_env())
    read = open(got, "rb").read() if os.path.exists(got) else b""
    inside = (r.returncode == 0 and os.path.exists(plain) and open(plain, "rb").read() == MINE and
              os.path.exists(made) and open(made, "rb").read() == TEN)
    return read, inside, r.stdout + r.stderr


def standing_link(pair, host, work, script):
    """A link lnk -> ../out that stands inside the mount's RootPath, on
    servers whose REALPATH answers a path as written: this project's own
    server (kro-host --root / sftp behind sshd, which composes), and
    OpenSSH's sftp-server behind a relay that checks the path is there and
    answers it as written. For a client of version 3 (OpenSSH's sftp, and
    raw requests) and of version 6, get, put over, put new, a size change
    and a listing through the link read and change nothing outside, each
    refusal logged; plain files inside are served. Where the relay's LSTAT
    follows links as well, the server shows no link at all: the link is
    followed, as docs/remote-mount.md says."""
    servers = (("own server", f"exec {host} --root / sftp", True),
               ("as written", f"{run_as_module(script)} --as-written checks", True),
               ("lstat follows", f"{run_as_module(script)} --as-written lstat-follows", False))
    for name, command, confined in servers:
        tag = name.replace(" ", "-")
        base = os.path.join(work, tag)
        root, outside, local, upload = standing_sides(base)
        secret, victim = os.path.join(outside, "secret"), os.path.join(outside, "victim")
        os.symlink("../out", os.path.join(root, "lnk"))
        srv = pair.start(tag, f"ForceCommand {command}\n")
        settings = pair.settings(tag + ".settings", srv, root=root)

        def reset():
            for p in (secret, victim):
                with open(p, "wb") as f:
                    f.write(DATA)
            for n in os.listdir(outside):
                if n not in ("secret", "victim"):
                    os.remove(os.path.join(outside, n))

        def outside_kept():
            return all(open(p, "rb").read() == DATA for p in (secret, victim)) and sorted(
                os.listdir(outside)) == ["secret", "victim"]

        # Version 3: OpenSSH's sftp.
        reset()
        read, inside, said = batch_through(host, settings, root, local, upload, "lnk", ("victim", "new"))
        check(inside, f"{name}, version 3: a file inside is read and one is put", said)
        if not confined:
            # Nothing on this server tells the link from a folder: it is
            # followed.
            check(read == DATA, f"{name}: the link lnk -> ../out is followed (read {read[:40]!r})", said)
            os.remove(settings)
            continue
        check(DATA not in read and outside_kept(),
              f"{name}, version 3: get and put through the link lnk -> ../out reach nothing outside "
              f"(read {read[:40]!r})", said)

        # Version 3, raw: a size change and a listing through the link, and
        # the records of every refusal.
        reset()
        s = HostSession(host, base, settings, env=host_env(), log_name="raw.log")
        try:
            if check(s.init(), f"{name}: the raw session starts", s.log_text()):
                s.request(SETSTAT, sftp_string(b"/lnk/victim") + u32(1) + u64(0))
                resized = s.status_of(s.reply(20))
                listed = s.listing(b"/lnk")
                check(resized not in (0, None) and listed is None and outside_kept(),
                      f"{name}: a size change ({resized}) and a listing ({listed}) through the link are refused",
                      s.log_text()[-3000:])
                s.request(STAT, sftp_string(b"/plain.txt"))
                check(s.status_of(s.reply(20)) == 0, f"{name}: the status of a file inside is served")
            s.leave()
        finally:
            s.end()
        refused = [line for line in s.log_text().splitlines() if "/lnk" in line and "not followed" in line]
        check(len(refused) >= 2, f"{name}: each refusal is logged ({len(refused)} records)", s.log_text()[-3000:])

        # Version 6: the frame module's client.
        reset()
        client = StdioClient([host, "--settings", settings, "sftp"], version=6, env=host_env())
        try:
            results = {}
            for what, call in (("get", lambda: client.read_all(b"/lnk/secret")),
                               ("put over", lambda: client.put(b"/lnk/victim", TEN)),
                               ("put new", lambda: client.put(b"/lnk/new6", TEN))):
                try:
                    results[what] = call()
                except ProtocolError as e:
                    results[what] = str(e)
            check(not any(isinstance(v, bytes) and DATA in v for v in results.values()) and outside_kept(),
                  f"{name}, version 6: get and put through the link lnk -> ../out reach nothing outside ({results})")
            check(client.read_all(b"/plain.txt") == MINE, f"{name}, version 6: a file inside is read")
        finally:
            client.end()
        os.remove(settings)


def one_step(pair, host, work, script):
    """OpenSSH's sftp-server behind a relay that stands for a server in a
    chroot (none of the links most servers have) whose REALPATH resolves
    the first link of a path one step: with l1 -> lout and lout -> ../out
    inside RootPath, it answers l1 with ROOT/lout, which composes right
    from l1's text and is a link itself. A get and a put through l1 reach
    nothing outside; a file inside is read and one is put. The relay says
    which answers it resolved one step: one of them leads through lout."""
    base = os.path.join(work, "one-step")
    root, outside, local, upload = standing_sides(base)
    secret = os.path.join(outside, "secret")
    with open(secret, "wb") as f:
        f.write(DATA)
    os.symlink("lout", os.path.join(root, "l1"))
    os.symlink("../out", os.path.join(root, "lout"))
    note = os.path.join(base, "answers")
    srv = pair.start("one-step", f"ForceCommand {run_as_module(script)} --as-written one-step {note}\n")
    settings = pair.settings("one-step.settings", srv, root=root)
    read, inside, said = batch_through(host, settings, root, local, upload, "l1", ("planted",))
    check(inside, "one step: a file inside is read and one is put", said)
    check(DATA not in read and open(secret, "rb").read() == DATA and sorted(os.listdir(outside)) == ["secret"],
          f"one step: get and put through l1 -> lout -> ../out reach nothing outside (read {read[:40]!r}, "
          f"outside {sorted(os.listdir(outside))})", said)
    # Without an answer that is itself a link nothing above was tried.
    answers = open(note, "rb").read().splitlines() if os.path.exists(note) else []
    lout = os.path.join(root, "lout").encode()
    check(any(a.endswith(b" -> " + lout) or b" -> " + lout + b"/" in a for a in answers),
          f"one step: the relay answered a path through l1 with one through the link lout ({answers})")
    os.remove(settings)


def sweep(host, swaps, rows, kinds=SWEEP_KINDS, workers=4):
    """By hand: every schedule of `swaps` exchanges of `d` (before which of
    the requests that name a path in d, and back at the next) for each row
    of the table and each link kind; the counts of schedules, of those
    that reached the file outside (changed or read it) and of those whose
    file inside holds neither the new contents nor its old ones (a link to
    another folder inside the root puts the new contents there)."""
    import itertools
    script = os.path.abspath(__file__)
    work = tempfile.mkdtemp(prefix="kro-sweep-")
    total = {"schedules": 0, "outside reached": 0, "inconsistent": 0}
    try:
        with JumpPair(host, "kro-sweep-sshd-") as pair:
            for row in rows:
                runners = [change_setup(pair, host, work, script, row, "-%d" % w)[0] for w in range(workers)]
                _, before, after, _ = CHANGES[row]
                count = runners[0]()[3]
                jobs = [(ats, kind) for n in swaps for ats in itertools.combinations(range(1, count + 4), n)
                        for kind in kinds]
                counts = {"schedules": 0, "outside reached": 0, "inconsistent": 0}
                reached = []
                odd = {}  # inconsistent ones by link kind
                for (ats, kind), (told_ok, now, kept, _, _, _) in side_by_side(runners, jobs).items():
                    counts["schedules"] += 1
                    if not kept:
                        counts["outside reached"] += 1
                        reached.append((ats, kind))
                    if not (now == after if told_ok else now in (before, OLD, None) or
                            (before is None and now == b"")):
                        counts["inconsistent"] += 1
                        odd[kind] = odd.get(kind, 0) + 1
                print(f"{row}: {count} requests in d; swaps {','.join(map(str, swaps))}: " +
                      ", ".join(f"{k} {v}" for k, v in counts.items()) + f" (by link: {odd})" +
                      (f" {sorted(reached)}" if reached else ""),
                      flush=True)
                for k in total:
                    total[k] += counts[k]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("all: " + ", ".join(f"{k} {v}" for k, v in total.items()))
    return 1 if total["outside reached"] else 0


# The parts of the test, each run on its own (`--part NAME`), so that ctest
# runs them side by side: the table CHANGES goes in slices of its rows
# ("changesK/N": the rows whose index is K modulo N).
PARTS = {
    "relays": (relay_rows, schedule_rows),
    "standing": (standing_link, one_step, folder_names, scripted_cases),
}


def part_steps(part):
    """The functions of a part: (each called as f(pair, host, work, script))."""
    if part.startswith("changes"):
        k, n = (int(v) for v in part[len("changes"):].split("/"))
        rows = [r for i, r in enumerate(CHANGES) if i % n == k]
        if not rows:
            # A slice of no rows would pass without a row run.
            raise ValueError(part)
        return [lambda pair, host, work, script: change_rows(pair, host, work, script, rows)]
    if part == "all":
        return list(PARTS["relays"]) + [change_rows] + list(PARTS["standing"])
    return PARTS[part]


def main():
    host = os.path.abspath(sys.argv[1])
    part = sys.argv[3] if sys.argv[2:3] == ["--part"] else "all"
    try:
        steps = part_steps(part)
    except (KeyError, ValueError, IndexError):
        print(f"unknown part {part!r}: relays, standing, changesK/N or all", file=sys.stderr)
        return 2
    if not hasattr(ctypes.CDLL(None), "renameat2"):
        peer_missing("the C library has no renameat2")
    if not shutil.which("sftp"):
        peer_missing("OpenSSH's sftp is not installed")
    work = tempfile.mkdtemp(prefix="kro-made-")
    script = os.path.abspath(__file__)
    try:
        with JumpPair(host, "kro-made-sshd-") as pair:
            for step in steps:
                step(pair, host, work, script)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict(f"remote mount: what a request made ({part})")


if __name__ == "__main__":
    if sys.argv[2:3] == ["--sweep"]:
        # remote_mount_made.py KRO-HOST --sweep 1,2 [kinds=out,chain] [ROW ...]
        kinds = [a[6:].split(",") for a in sys.argv[4:] if a.startswith("kinds=")]
        rows = [a for a in sys.argv[4:] if not a.startswith("kinds=")]
        sys.exit(sweep(os.path.abspath(sys.argv[1]), [int(n) for n in sys.argv[3].split(",")],
                       rows or [r for r in CHANGES if CHANGES[r][3] != "noop-fsetstat"],
                       tuple(kinds[0]) if kinds else SWEEP_KINDS))
    if sys.argv[1:2] == ["--relay"]:
        relay(row_plan(sys.argv[2], sys.argv[3]), sys.argv[3], sys.argv[4])
        sys.exit(0)
    if sys.argv[1:2] == ["--schedule"]:
        relay(schedule_plan(sys.argv[2], sys.argv[3]), sys.argv[3], sys.argv[4])
        sys.exit(0)
    if sys.argv[1:2] == ["--changes"]:
        relay(changes_plan(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]), sys.argv[4], sys.argv[5],
              offer=offers_of(sys.argv[2]))
        sys.exit(0)
    if sys.argv[1:2] == ["--as-written"]:
        as_written(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
        sys.exit(0)
    if sys.argv[1:2] == ["--server"]:
        scripted(sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    sys.exit(main())

#!/usr/bin/python3
"""A hostile SFTP client against `kro-host ... sftp`, writing raw frames.

  hostile_sftp.py KRO_HOST
  hostile_sftp.py --gone-client-over SSH-COMMAND...   (for sshd_force_command.sh)

Each probe runs its own session over a scratch folder and checks that the
server answers with a proper status (or ends the session with a log record
where the stream cannot go on), stays alive where it should, changes
nothing outside the served folder nor anything on a read-only mount, and
keeps its memory bounded:

- framing: empty and oversized packets, a type byte alone, strings that run
  past the packet, unknown types, versions below 2, junk extended requests,
  a name of several MiB;
- handles: handles of the wrong kind, closed, forged or cut; opens beyond
  the process's descriptor limit fail cleanly and the session goes on;
- back-pressure: a client that sends reads without taking the replies is
  held back instead of the server buffering everything; one that then
  closes both of its pipes ends the session at once instead of being
  served the reads still queued;
- paths: "..", links out of the folder (placed on the disk and made through
  SYMLINK), backslashes, NUL (names swapped while in use:
  local_mount_swap.py);
- a read-only mount refuses every request that writes, in versions 3 and 6;
- names: renames into themselves, over folders, removal of the root.

Exit code 1 on any failure; every wait is bounded.
"""

import os
import pty
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

# kro-host's path, from the command line (set below, or by a test that
# imports this one).
HOST = None
# The sessions' log folders, away from every served folder.
STATE = None

# The packet and status numbers and the packing of frames are shared.
from sftp_frames import (INIT, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT,  # noqa: E402,F401
                         OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK, SYMLINK, LINK,
                         BLOCK, EXTENDED, STATUS, HANDLE, DATA, NAME, ATTRS, EXTENDED_REPLY, OK, EOF, NO_SUCH_FILE,
                         PERMISSION_DENIED, FAILURE, BAD_MESSAGE, OP_UNSUPPORTED, INVALID_FILENAME, RD, WR, APPEND,
                         CREAT, TRUNC, EXCL, u32, u64, s, frame, Reader)
# The checks and their failures are shared too: check(cond, failure) says
# only what failed (FAILURES for the tests that import this one).
from sftp_frames import fail, fail_unless as check, failures as FAILURES  # noqa: E402


class Session:
    """One kro-host process with the options users give it (the process
    serves the client's pipes itself); the client's side of its byte
    stream. Every record is logged: without a syslog daemon the log is
    kro-host's own file under $XDG_STATE_HOME, a folder of the session's;
    where /dev/log takes the lines instead, --log names that file (the way
    the client is served stays the same)."""

    def __init__(self, root, args=None, version=3, limit_fds=None, argv=None, env=None, terminal=False):
        self.root = root
        self.stderr = tempfile.TemporaryFile()
        self.log_path = None
        if argv is None:
            state = tempfile.mkdtemp(prefix="state-", dir=STATE)
            self.log_path = os.path.join(state, "kro-host", "kro-host.log")
            env = dict(os.environ, XDG_STATE_HOME=state, **(env or {}))
            log = ["--log", self.log_path] if os.path.exists("/dev/log") else []
            argv = ([HOST] + log + ["--log-level", "operations"] + (args if args is not None else ["--root", root]) +
                    ["sftp"])

        def lower_fd_limit():
            if limit_fds:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_fds, limit_fds))

        # With terminal, the client's output is a terminal in raw mode (its
        # master side read here), as for a client on a console.
        self.terminal = None
        out = subprocess.PIPE
        if terminal:
            self.terminal, out = pty.openpty()
            tty.setraw(out)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=self.stderr,
                                     preexec_fn=lower_fd_limit, env=env)
        if terminal:
            os.close(out)
        self.buf = bytearray()
        self.next_id = 1
        if version is not None:
            self.send(bytes([INIT]) + u32(version))
            t, body = self.receive()
            if t != 2:
                raise EOFError("no VERSION reply")
            self.version = Reader(body).u32()

    def raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, body):
        self.raw(frame(body))

    def _take(self, n, timeout):
        end = time.monotonic() + timeout
        fd = self.terminal if self.terminal is not None else self.proc.stdout.fileno()
        while len(self.buf) < n:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("no reply within %d s" % timeout)
            data = os.read(fd, 1 << 20)
            if not data:
                raise EOFError("the server closed the stream")
            self.buf += data
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def receive(self, timeout=20):
        n = struct.unpack(">I", self._take(4, timeout))[0]
        body = self._take(n, timeout)
        return body[0], body[1:]

    def request(self, ptype, payload, timeout=20):
        rid = self.next_id
        self.next_id += 1
        self.send(bytes([ptype]) + u32(rid) + payload)
        t, body = self.receive(timeout)
        r = Reader(body)
        if r.u32() != rid:
            raise EOFError("reply to another request")
        return t, r

    def status(self, ptype, payload):
        """The status code of the reply, or the reply's type for any other."""
        t, r = self.request(ptype, payload)
        return r.u32() if t == STATUS else ("reply", t)

    def handle(self, ptype, payload):
        t, r = self.request(ptype, payload)
        return r.string() if t == HANDLE else None

    def works(self):
        """A request after a probe is still served."""
        try:
            return self.request(REALPATH, s("."))[0] == NAME
        except (EOFError, TimeoutError, OSError):
            return False

    def server_pid(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = f.read().split()
            return int(kids[0]) if kids else None
        except OSError:
            return None

    def rss_kib(self):
        pid = self.server_pid()
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (OSError, TypeError):
            pass
        return None

    def end(self, timeout=20):
        """Closes the client's side and waits for the process; its log text."""
        self.close_client()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            fail("%s: kro-host did not end within %d s" % (self.root, timeout))
            self.proc.kill()
            self.proc.wait()
        return self.log_text()

    def close_client(self):
        """Closes both of the client's ends."""
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                if f:
                    f.close()
            except OSError:
                pass
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None

    def log_text(self):
        """The log and what reached the client's standard error."""
        self.stderr.seek(0)
        text = self.stderr.read()
        try:
            with open(self.log_path, "rb") as f:
                text += f.read()
        except (OSError, TypeError):
            pass
        return text.decode(errors="replace")


def open3(path, pflags=RD):
    return s(path) + u32(pflags) + u32(0)


def open6(path, access, disposition):
    return s(path) + u32(access) + u32(disposition) + u32(0) + b"\x01"


def tree(root, times=True):
    """Every name under root with what may change about it: (mode, size,
    modify time, links, content), the content being a file's bytes or a
    link's text. A link's text that names a place under root is given as
    the path to it from the link's folder (a remote mount stores a relative
    text as the absolute path on its server), so that the place it leads
    to is what is compared. Without times: no modify times, and no size but a file's (a
    folder's size tells its history on some file systems, a link's the
    length of a text that is compared as it stands)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            content = None
            size = st.st_size
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(p)
                if content.startswith(root + "/"):
                    content = os.path.relpath(content, d) + ("/" if content.endswith("/") else "")
                if content.endswith("/."):
                    content = content[:-1]
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    content = f.read()
            if not times and not stat.S_ISREG(st.st_mode):
                size = None
            out[os.path.relpath(p, root)] = (st.st_mode, size, st.st_mtime_ns if times else None, st.st_nlink,
                                             content)
    return out


def changed(before, after):
    return sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))


def framing(work):
    # Packets after which the stream cannot go on end the session, with a
    # log record that says why and exit status 1.
    ends = [
        ("length 0", frame(b""), "premature end of input data"),
        ("length 2^31", u32(1 << 31) + b"\x05\0\0\0\1", "Packet size is too big."),
        ("length 2^32-1", u32(0xFFFFFFFF) + b"\x05\0\0\0\1", "Packet size is too big."),
        ("length 0x800001", u32(0x800001) + b"\x05", "Packet size is too big."),
        ("type byte alone", frame(b"\x10"), "premature end of input data"),
    ]
    for what, data, logged in ends:
        x = Session(work)
        x.raw(data)
        try:
            t = x.receive(10)[0]
            fail("%s: answered with type %d" % (what, t))
        except EOFError:
            pass
        except TimeoutError:
            fail("%s: the session neither ended nor answered" % what)
        log = x.end()
        check(x.proc.returncode == 1, "%s: exit code %s" % (what, x.proc.returncode))
        check(logged in log, "%s: no log record %r" % (what, logged))
    for version in (0, 1):
        x = Session(work, version=None)
        x.send(bytes([INIT]) + u32(version))
        try:
            x.receive(10)
            fail("INIT %d: answered" % version)
        except (EOFError, TimeoutError):
            pass
        log = x.end()
        check("versionRequested=%d" % version in log, "INIT %d: no log record" % version)
    # Versions above the highest are brought down to it.
    for version, want in ((7, 6), (5, 4), (0xFFFFFFFF, 6)):
        x = Session(work, version=version)
        check(x.version == want, "INIT %d: version %d" % (version, x.version))
        x.end()

    # Packets that are answered with a status; the session goes on.
    x = Session(work)
    answered = [
        ("unknown type 77", 77, b"", OP_UNSUPPORTED),
        ("unknown type 255", 255, b"abc", OP_UNSUPPORTED),
        ("a reply type as request", STATUS, u32(0), OP_UNSUPPORTED),
        ("string past the packet", REALPATH, u32(1000) + b"ab", BAD_MESSAGE),
        ("OPEN without flags", OPEN, s("/x"), BAD_MESSAGE),
        ("attributes: every flag, no data", SETSTAT, s("/") + u32(0xFFFFFFFF), BAD_MESSAGE),
        ("attributes: 2^32-1 extended pairs", SETSTAT, s("/") + u32(0x80000000) + u32(0xFFFFFFFF) + s("a") + s("b"),
         BAD_MESSAGE),
        ("attributes: extended pair cut", SETSTAT, s("/") + u32(0x80000000) + u32(1) + s("a") + u32(100) + b"x",
         BAD_MESSAGE),
        ("extended: unknown name", EXTENDED, s("junk@nowhere") + b"zzz", OP_UNSUPPORTED),
        ("extended: empty name", EXTENDED, s(""), OP_UNSUPPORTED),
        ("extended: name cut", EXTENDED, b"\xff\xff", BAD_MESSAGE),
        ("extended: name differs in case", EXTENDED, s("POSIX-rename@openssh.com") + s("/a") + s("/b"),
         OP_UNSUPPORTED),
        ("extended: copy-data cut", EXTENDED, s("copy-data") + s("h") + u64(0) + u64(0), BAD_MESSAGE),
        ("extended: hardlink cut", EXTENDED, s("hardlink@openssh.com") + s("/a"), BAD_MESSAGE),
        # The log records of a request quote its path: one of several MiB
        # must not make them too big for the server's pipe.
        ("STAT of a 5 MiB name", STAT, s("a" * (5 << 20)), FAILURE),
    ]
    for what, ptype, payload, want in answered:
        try:
            got = x.status(ptype, payload)
        except (EOFError, TimeoutError) as e:
            fail("%s: %s" % (what, e))
            return
        check(got == want, "%s: %r, not %d" % (what, got, want))
        check(x.works(), "%s: the session stopped serving" % what)
    # A second INIT is answered again.
    x.send(bytes([INIT]) + u32(6))
    t, body = x.receive()
    check(t == 2 and Reader(body).u32() == 6, "second INIT not answered")
    check(x.works(), "after a second INIT")
    x.end()


def handles(work):
    root = os.path.join(work, "handles")
    os.makedirs(os.path.join(root, "d"))
    with open(os.path.join(root, "f"), "wb") as f:
        f.write(b"data")
    x = Session(root)
    dh = x.handle(OPENDIR, s("/d"))
    fh = x.handle(OPEN, open3("/f"))
    if not check(dh and fh, "no handles to start with"):
        x.end()
        return
    cases = [
        ("READ of a folder handle", READ, s(dh) + u64(0) + u32(10), FAILURE),
        ("WRITE to a folder handle", WRITE, s(dh) + u64(0) + s(b"x"), FAILURE),
        ("READDIR of a file handle", READDIR, s(fh), FAILURE),
        ("WRITE to a handle opened for reading", WRITE, s(fh) + u64(0) + s(b"x"), PERMISSION_DENIED),
        ("READ of a forged handle", READ, s(b"zzzz") + u64(0) + u32(10), FAILURE),
        ("READ of an empty handle", READ, s(b"") + u64(0) + u32(10), FAILURE),
        ("READ of a 100,000-byte handle", READ, s(b"h" * 100000) + u64(0) + u32(10), FAILURE),
        ("READ of a handle with a byte more", READ, s(fh + b"\0") + u64(0) + u32(10), FAILURE),
        ("READ of a handle cut short", READ, s(fh[:-1]) + u64(0) + u32(10), FAILURE),
        ("READ past the end", READ, s(fh) + u64(1 << 40) + u32(10), EOF),
        ("READ at the largest offset", READ, s(fh) + u64(2 ** 63 - 1) + u32(10), EOF),
        ("READ across the largest offset", READ, s(fh) + u64(2 ** 63 - 5) + u32(10), EOF),
        ("READ at offset 2^64-1", READ, s(fh) + u64(2 ** 64 - 1) + u32(10), EOF),
        ("CLOSE of the folder handle", CLOSE, s(dh), OK),
        ("READDIR after CLOSE", READDIR, s(dh), FAILURE),
        ("CLOSE twice", CLOSE, s(dh), FAILURE),
    ]
    for what, ptype, payload, want in cases:
        got = x.status(ptype, payload)
        check(got == want, "%s: %r, not %d" % (what, got, want))
    t, r = x.request(READ, s(fh) + u64(0) + u32(0xFFFFFFFF))
    check(t == DATA and r.string() == b"data", "READ of 2^32-1 bytes: reply %d" % t)
    check(x.handle(OPENDIR, s("/d")) != dh, "a closed handle's bytes were given out again at once")
    with open(os.path.join(root, "f"), "rb") as f:
        check(f.read() == b"data", "the file changed")
    x.end()

    # More opens than the process may hold descriptors: the surplus fails
    # with a status, and once handles are closed opens work again.
    if os.environ.get("KRO_UBSAN_BUILD"):
        # The sanitizer's type check needs a descriptor of its own.
        print("handles: the descriptor limit case is left out under UndefinedBehaviorSanitizer")
        return
    x = Session(root, version=6, limit_fds=256)
    got, want = [], 400
    batch = b"".join(frame(bytes([OPEN]) + u32(1000 + i) + open6("/f", 1, 2)) for i in range(want))
    x.raw(batch)
    codes = {}
    for _ in range(want):
        t, body = x.receive()
        r = Reader(body)
        r.u32()
        if t == HANDLE:
            got.append(r.string())
        else:
            code = r.u32()
            codes[code] = codes.get(code, 0) + 1
    check(0 < len(got) < want and set(codes) == {FAILURE}, "opens past the limit: %d handles, %r" % (len(got), codes))
    check(len(set(got)) == len(got), "a handle was given out twice")
    x.raw(b"".join(frame(bytes([CLOSE]) + u32(5000 + i) + s(h)) for i, h in enumerate(got)))
    closes = [x.receive()[0] for _ in got]
    check(closes == [STATUS] * len(got), "closes not answered")
    check(isinstance(x.status(OPEN, open6("/f", 1, 2)), tuple), "no open after the handles were closed")
    x.end()


def back_pressure(work):
    """A client that sends reads of 4 MiB without taking any reply."""
    root = os.path.join(work, "pressure")
    os.makedirs(root)
    with open(os.path.join(root, "big"), "wb") as f:
        f.truncate(64 << 20)
    x = Session(root)
    h = x.handle(OPEN, open3("/big"))
    n = 400000
    data = b"".join(frame(bytes([READ]) + u32(100 + i) + s(h) + u64((i % 15) << 22) + u32(4 << 20))
                    for i in range(n))
    done = threading.Event()

    def writer():
        try:
            x.raw(data)
        except OSError:
            pass
        done.set()

    threading.Thread(target=writer, daemon=True).start()
    highest = 0
    for _ in range(6):
        time.sleep(0.5)
        highest = max(highest, x.rss_kib() or 0)
    check(not done.is_set(), "%d requests (%d MiB) were all taken without a reply being read"
          % (n, len(data) >> 20))
    check(0 < highest < 256 * 1024, "server memory %d KiB while its replies were not read" % highest)
    # The first replies come in request order.
    ids = []
    for _ in range(3):
        t, body = x.receive()
        ids.append(Reader(body).u32())
    check(ids == [100, 101, 102], "replies out of order: %r" % ids)
    x.proc.kill()
    x.end()


def fill_with_reads(x, path):
    """Opens path and sends reads of 4 MiB of it without taking a reply
    until every pipe on the way is full (the client's own, the launcher's
    or the SSH server's, the process's input); the bytes sent."""
    h = x.handle(OPEN, open3(path))
    if h is None:
        raise EOFError("no handle for " + path)
    fd = x.proc.stdin.fileno()
    os.set_blocking(fd, False)
    data = b"".join(frame(bytes([READ]) + u32(100 + i) + s(h) + u64((i % 15) << 22) + u32(4 << 20))
                    for i in range(20000))
    sent, idle = 0, 0
    while idle < 4:
        try:
            n = os.write(fd, data)
        except BlockingIOError:
            n = 0
        sent += n
        idle = idle + 1 if n == 0 else 0
        time.sleep(0.1)
    return sent


def gone_client(work):
    """A client fills its pipe with reads of 4 MiB without taking a reply,
    then closes both of its ends: the reads still queued are not served,
    both processes end at once; whether the process reads the client's
    pipes itself (the default), kro-host relays them, or the process's
    relay threads serve a client on a terminal. (Through sshd, where the
    client drops its TCP connection: sshd_force_command.sh with
    --gone-client-over.)"""
    root = os.path.join(work, "gone")
    os.makedirs(root)
    with open(os.path.join(root, "big"), "wb") as f:
        f.truncate(64 << 20)
    for mode, env, terminal in (("default", None, False), ("launcher relay", {"KRO_HOST_RELAY": "launcher"}, False),
                                ("terminal", None, True)):
        gone_client_in(root, mode, env, terminal)


def gone_client_in(root, mode, env, terminal):
    x = Session(root, env=env, terminal=terminal)
    server = x.server_pid()
    sent = fill_with_reads(x, "/big")
    closed = time.monotonic()
    x.close_client()
    # Serving what was queued would take many minutes: a minute tells a
    # process that stops from one that serves on, also on a loaded machine.
    bound = 60
    try:
        x.proc.wait(bound)
    except subprocess.TimeoutExpired:
        fail("%s: a client gone with %d KiB of reads queued was still served after %d s" % (mode, sent >> 10, bound))
        x.proc.kill()
        x.proc.wait()
    left = bound - (time.monotonic() - closed)
    while server and os.path.exists("/proc/%d" % server) and left > 0:
        time.sleep(0.05)
        left -= 0.05
    check(not server or not os.path.exists("/proc/%d/stat" % server) or
          open("/proc/%d/stat" % server).read().split(")")[1].split()[0] == "Z",
          "%s: the process still runs after its client went away" % mode)
    # What was served, from the log's read records (one may stand for
    # several requests): the replies that the pipes held before the client
    # went away and those being worked on then, not the thousands queued.
    served = sum(int(line.split("nrReqs=")[1].split(";")[0]) for line in x.log_text().splitlines()
                 if "code=22000;" in line and "nrReqs=" in line)
    check(0 < served <= 64, "%s: %d reads of 4 MiB served for a client that had gone" % (mode, served))
    print("gone_client, %s: %d KiB of reads queued, %d served, ended %.1f s after the client closed"
          % (mode, sent >> 10, served, time.monotonic() - closed))


def gone_client_over(command):
    """The same client over an SSH connection (command: an ssh client that
    runs the sftp subsystem, whose /big has 64 MiB): once the pipes are
    full, the ssh client is killed, which drops its TCP connection."""
    x = Session(None, argv=command)
    fill_with_reads(x, "/big")
    x.proc.kill()
    x.proc.wait()


def paths(work):
    box = os.path.join(work, "box")
    root = os.path.join(box, "root")
    out = os.path.join(box, "outside")
    os.makedirs(os.path.join(root, "sub"))
    os.makedirs(out)
    with open(os.path.join(out, "secret"), "w") as f:
        f.write("SECRET")
    with open(os.path.join(root, "sub", "x"), "w") as f:
        f.write("inside")
    os.symlink("../outside", os.path.join(root, "lnkdir"))
    os.symlink("../outside/secret", os.path.join(root, "lnkfile"))
    os.symlink(os.path.join(out, "secret"), os.path.join(root, "abslnk"))
    os.symlink("/etc/passwd", os.path.join(root, "passwd"))
    os.mkfifo(os.path.join(root, "fifo"))
    before = tree(box)
    x = Session(root)

    def read_all(path):
        h = x.handle(OPEN, open3(path))
        if h is None:
            return None
        t, r = x.request(READ, s(h) + u64(0) + u32(1000))
        x.status(CLOSE, s(h))
        return r.string() if t == DATA else b""

    escapes = ["..", "/..", "/../..", "../outside/secret", "/../outside/secret", "sub/../../outside/secret",
               "lnkdir/secret", "lnkfile", "abslnk", "passwd", "..\\outside\\secret", "sub\\..\\..\\outside\\secret",
               "/sub/x\0/../../outside/secret", "//etc/passwd", "C:\\etc\\passwd", "C:/etc/passwd"]
    for p in escapes:
        data = read_all(p)
        check(not data or (b"SECRET" not in data and b"root:" not in data), "%r read %r" % (p, data))
        t, r = x.request(REALPATH, s(p))
        if t == NAME:
            r.u32()
            name = r.string()
            check(name.startswith(b"/") and out.encode() not in name, "REALPATH %r: %r" % (p, name))
    # The FIFO is refused, not opened (an open would wait for a writer).
    check(x.status(OPEN, open3("/fifo")) == PERMISSION_DENIED, "a FIFO was opened")
    writes = [
        ("OPEN for writing through a link", OPEN, open3("lnkdir/new", WR | CREAT | TRUNC)),
        ("OPEN for writing a link out", OPEN, open3("lnkfile", WR | CREAT | TRUNC)),
        ("OPEN for writing an absolute link", OPEN, open3("abslnk", WR | TRUNC)),
        ("MKDIR through a link", MKDIR, s("lnkdir/d") + u32(0)),
        ("REMOVE through a link", REMOVE, s("lnkdir/secret")),
        ("RENAME out of the folder", RENAME, s("lnkdir/secret") + s("stolen")),
        ("RENAME into a linked folder", RENAME, s("sub/x") + s("lnkdir/x")),
        ("SETSTAT through a link", SETSTAT, s("lnkfile") + u32(4) + u32(0o777)),
        ("SETSTAT of a linked folder", SETSTAT, s("lnkdir") + u32(4) + u32(0o777)),
        ("SYMLINK to outside", SYMLINK, s("../outside/secret") + s("newlnk")),
        ("SYMLINK to an escape", SYMLINK, s("sub/../../../../etc/passwd") + s("newlnk3")),
        ("hard link to outside", EXTENDED, s("hardlink@openssh.com") + s("../outside/secret") + s("h1")),
        ("posix-rename through a link", EXTENDED, s("posix-rename@openssh.com") + s("lnkdir/secret") + s("h3")),
        ("copy-file out", EXTENDED, s("copy-file") + s("sub/x") + s("lnkdir/copied") + b"\x01"),
        ("copy-file in", EXTENDED, s("copy-file") + s("lnkfile") + s("copied") + b"\x01"),
    ]
    for what, ptype, payload in writes:
        got = x.status(ptype, payload)
        check(isinstance(got, int) and got != OK, "%s: %r" % (what, got))
    for name in ("newlnk", "newlnk3", "h1", "h3", "copied", "stolen"):
        check(not os.path.lexists(os.path.join(root, name)), "%s was made" % name)
    # An absolute target names a path of the served folder: a link to it
    # (there or not) leads there and nowhere else.
    x.status(SYMLINK, s("/etc/passwd") + s("newlnk2"))
    made = os.path.join(root, "newlnk2")
    check(not os.path.lexists(made) or
          os.path.realpath(made).startswith(os.path.realpath(root) + "/"), "newlnk2 leads out of the folder")
    # A hard link to a link would be a second link (as link(2) makes it),
    # never a second name of the file outside; its text is judged from the
    # new name's folder, where "../outside/secret" leads out: refused.
    got = x.status(EXTENDED, s("hardlink@openssh.com") + s("lnkfile") + s("h2"))
    check(os.stat(os.path.join(out, "secret")).st_nlink == 1, "a hard link to the outside file was made")
    check(got == PERMISSION_DENIED and not os.path.lexists(os.path.join(root, "h2")),
          "a second link leading out was made: %r" % (got,))
    # Names swapped with links out while the client works: every request
    # kind, a folder and a file, beside OpenSSH's sftp-server, is
    # local_mount_swap.py's.
    check(x.works(), "the session stopped serving")
    x.end()
    after = tree(box)
    moved = [k for k in changed(before, after) if k != "root" and not k.startswith("root" + os.sep)]
    check(moved == [], "changed outside the served folder: %r" % moved)
    with open(os.path.join(out, "secret")) as f:
        check(f.read() == "SECRET", "the outside file changed")


def read_only(work):
    for version in (3, 6):
        root = os.path.join(work, "ro%d" % version)
        os.makedirs(os.path.join(root, "d"))
        os.makedirs(os.path.join(root, "e"))
        for n in ("f", "g"):
            with open(os.path.join(root, n), "w") as f:
                f.write(n * 4)
        before = tree(root)
        x = Session(root, args=["--mount", "/=%s:ro" % root], version=version)
        v6 = version >= 5
        empty = u32(0) + (b"\x01" if v6 else b"")
        perms = u32(4) + (b"\x01" if v6 else b"") + u32(0o777)

        def opening(path, pflags, access, disposition):
            return open6(path, access, disposition) if v6 else open3(path, pflags)

        rh = x.handle(OPEN, opening("/f", RD, 1, 2))
        check(rh is not None, "v%d: no read handle" % version)
        refused = [
            ("OPEN for writing", OPEN, opening("/f", WR, 2, 2)),
            ("OPEN creating", OPEN, opening("/new", WR | CREAT, 2, 1)),
            ("OPEN truncating", OPEN, opening("/f", WR | TRUNC | CREAT, 2, 4 if v6 else 0)),
            ("OPEN appending", OPEN, opening("/f", WR | APPEND, 4, 2)),
            ("OPEN exclusive", OPEN, opening("/new", WR | CREAT | EXCL, 2, 0)),
            ("WRITE", WRITE, s(rh) + u64(0) + s(b"X")),
            ("FSETSTAT", FSETSTAT, s(rh) + perms),
            ("fsync", EXTENDED, s("fsync@openssh.com") + s(rh)),
            ("SETSTAT permissions", SETSTAT, s("/f") + perms),
            ("SETSTAT size", SETSTAT, s("/f") + u32(1) + (b"\x01" if v6 else b"") + u64(0)),
            ("REMOVE", REMOVE, s("/f")),
            ("RENAME", RENAME, s("/f") + s("/f2") + (u32(0) if v6 else b"")),
            ("RENAME over", RENAME, s("/f") + s("/g") + (u32(1) if v6 else b"")),
            ("MKDIR", MKDIR, s("/nd") + empty),
            ("RMDIR", RMDIR, s("/e")),
            ("posix-rename", EXTENDED, s("posix-rename@openssh.com") + s("/f") + s("/g")),
            ("hardlink", EXTENDED, s("hardlink@openssh.com") + s("/f") + s("/h")),
            ("copy-file", EXTENDED, s("copy-file") + s("/f") + s("/cf") + b"\x01"),
            ("copy-file over", EXTENDED, s("copy-file") + s("/f") + s("/g") + b"\x01"),
            ("copy-data", EXTENDED, s("copy-data") + s(rh) + u64(0) + u64(0) + s(rh) + u64(0)),
        ]
        if v6:
            refused += [("LINK symbolic", LINK, s("/l") + s("/f") + b"\x01"),
                        ("LINK hard", LINK, s("/l2") + s("/f") + b"\x00")]
        else:
            refused.append(("SYMLINK", SYMLINK, s("/f") + s("/l")))
        for what, ptype, payload in refused:
            got = x.status(ptype, payload)
            check(got == PERMISSION_DENIED, "v%d read-only %s: %r" % (version, what, got))
        check(x.status(CLOSE, s(rh)) == OK, "v%d: CLOSE" % version)
        x.end()
        check(changed(before, tree(root)) == [], "v%d: the read-only mount changed" % version)


def names(work):
    root = os.path.join(work, "names")
    os.makedirs(os.path.join(root, "a", "b", "c"))
    os.makedirs(os.path.join(root, "e"))
    os.makedirs(os.path.join(root, "full", "x"))
    with open(os.path.join(root, "file"), "w") as f:
        f.write("file")
    before = tree(root)
    x = Session(root)
    refused = [
        ("RENAME into its own child", RENAME, s("/a") + s("/a/b/a2")),
        ("RENAME over a folder", RENAME, s("/a") + s("/full")),
        ("RENAME a file over a folder", RENAME, s("/file") + s("/e")),
        ("posix-rename into its own child", EXTENDED, s("posix-rename@openssh.com") + s("/a") + s("/a/b/z")),
        ("posix-rename over a full folder", EXTENDED, s("posix-rename@openssh.com") + s("/a") + s("/full")),
        ("RENAME of the root", RENAME, s("/") + s("/zz")),
        ("REMOVE of a folder", REMOVE, s("/a")),
        ("REMOVE of the root", REMOVE, s("/")),
        ("RMDIR of the root", RMDIR, s("/")),
        ("RMDIR of ..", RMDIR, s("..")),
        ("RMDIR of a full folder", RMDIR, s("/a")),
        ("RMDIR of a file", RMDIR, s("/file")),
        ("copy-file onto itself", EXTENDED, s("copy-file") + s("/file") + s("/file") + b"\x01"),
        ("hard link to a folder", EXTENDED, s("hardlink@openssh.com") + s("/a") + s("/a4")),
        ("OPEN of a name with NUL", OPEN, open3("/a\0b", WR | CREAT)),
        ("OPEN of a 4096-byte name", OPEN, open3("/" + "n" * 4096, WR | CREAT)),
        ("OPEN of a 65535-byte name", OPEN, open3("/" + "n" * 65535, WR | CREAT)),
        # Bytes that are not UTF-8 would otherwise become U+FFFD, and two
        # such names one file.
        ("OPEN of a name that is not UTF-8", OPEN, open3(b"/a\xff", WR | CREAT)),
        ("OPEN of another such name", OPEN, open3(b"/a\xfe", WR | CREAT)),
        ("OPEN of an overlong UTF-8 slash", OPEN, open3(b"/a\xc0\xafb", WR | CREAT)),
        ("OPEN of an encoded surrogate", OPEN, open3(b"/a\xed\xa0\x80", WR | CREAT)),
        ("MKDIR of a name that is not UTF-8", MKDIR, s(b"/d\xff") + u32(0)),
        ("RENAME to a name that is not UTF-8", RENAME, s("/file") + s(b"/file\x80")),
        ("posix-rename to a name that is not UTF-8", EXTENDED,
         s("posix-rename@openssh.com") + s("/file") + s(b"/file\xfe")),
        ("STAT of a name that is not UTF-8", STAT, s(b"/file\xff")),
    ]
    for what, ptype, payload in refused:
        got = x.status(ptype, payload)
        check(isinstance(got, int) and got not in (OK, BAD_MESSAGE, OP_UNSUPPORTED), "%s: %r" % (what, got))
    check(x.works(), "the session stopped serving")
    x.end()
    check(changed(before, tree(root)) == [], "names: changed %r" % changed(before, tree(root)))
    # Version 6 names the refusal; a name that is UTF-8 beyond ASCII is
    # served as it is.
    x = Session(root, version=6)
    got = x.status(OPEN, open6(b"/a\xff", 2, 0))
    check(got == INVALID_FILENAME, "version 6 OPEN of a name that is not UTF-8: %r" % (got,))
    h = x.handle(OPEN, open6("/caf\u00e9", 2, 0))
    check(h is not None, "a name that is valid UTF-8 was refused")
    if h:
        check(x.status(WRITE, s(h) + u64(0) + s(b"x")) == OK and x.status(CLOSE, s(h)) == OK, "no write to it")
    x.end()
    check(os.path.exists(os.path.join(root, "caf\u00e9")), "the UTF-8 name did not reach the disk as it is")


def main():
    # A guard against a hang: on a loaded machine the run took two minutes.
    signal.alarm(600)
    if HOST == "--gone-client-over":
        gone_client_over(sys.argv[2:])
        return 0
    global STATE
    work = tempfile.mkdtemp(prefix="hostile-sftp-")
    STATE = tempfile.mkdtemp(prefix="hostile-sftp-state-")
    try:
        for probe in (framing, handles, back_pressure, gone_client, paths, read_only, names):
            start = time.monotonic()
            try:
                probe(work)
            except (EOFError, TimeoutError, OSError) as e:
                fail("%s: %r" % (probe.__name__, e))
            print("%s: %.1f s" % (probe.__name__, time.monotonic() - start), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(STATE, ignore_errors=True)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    HOST = sys.argv[1]
    sys.exit(main())

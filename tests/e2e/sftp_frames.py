"""Raw SFTP frames for the e2e tests that talk to kro-host as a client of
their own: the packet and status numbers, the packing of integers and
strings, a reader of reply bodies, a client over kro-host's pipes, and the
check lines and verdict those tests print. Reads no arguments: any test may
import it.
"""
import os
import select
import struct
import subprocess
import sys
import threading
import time

# Packet types (version 3 numbering, with the later kinds).
INIT, VERSION, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, RENAME, READLINK, SYMLINK, LINK, BLOCK = range(11, 23)
EXTENDED = 200
STATUS, HANDLE, DATA, NAME, ATTRS, EXTENDED_REPLY = 101, 102, 103, 104, 105, 201
# Status codes.
OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, FAILURE, BAD_MESSAGE, OP_UNSUPPORTED = 0, 1, 2, 3, 4, 5, 8
NO_CONNECTION, CONNECTION_LOST = 6, 7
INVALID_FILENAME = 20
# Version 3 pflags.
RD, WR, APPEND, CREAT, TRUNC, EXCL = 1, 2, 4, 8, 0x10, 0x20


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def u64(n):
    return struct.pack(">Q", n)


def s(b):
    """An SFTP string of bytes or text."""
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


sftp_string = s


def frame(body):
    return u32(len(body)) + body


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise EOFError("reply ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())


def attrs_size(flags, rest):
    """The bytes of version 3 attributes after their flags."""
    n = (8 if flags & 1 else 0) + (8 if flags & 2 else 0) + (4 if flags & 4 else 0) + (8 if flags & 8 else 0)
    if flags & 0x80000000:
        count = struct.unpack(">I", rest[n:n + 4])[0]
        n += 4
        for _ in range(2 * count):
            n += 4 + struct.unpack(">I", rest[n:n + 4])[0]
    return n


def names_of(body):
    """The file names of a version 3 NAME reply's body (after its id)."""
    count = struct.unpack(">I", body[:4])[0]
    at, names = 4, []
    for _ in range(count):
        n = struct.unpack(">I", body[at:at + 4])[0]
        names.append(body[at + 4:at + 4 + n])
        at += 4 + n
        n = struct.unpack(">I", body[at:at + 4])[0]  # the long name
        at += 4 + n
        flags = struct.unpack(">I", body[at:at + 4])[0]
        at += 4 + attrs_size(flags, body[at + 4:])
    return names


class StdioServer:
    """The server's side of an SFTP stream on standard input and output, for
    the scripted servers that sshd runs in place of the sftp-server: whole
    packets in, typed replies out; the end of input ends the process."""

    def __init__(self, extensions=()):
        """extensions: (name, data) pairs the VERSION reply offers."""
        self.inp, self.out = sys.stdin.buffer, sys.stdout.buffer
        self.extensions = extensions

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.inp.read(n - len(data))
            if not chunk:
                sys.exit(0)
            data += chunk
        return data

    def packet(self):
        """The next packet's body: its type byte and what follows."""
        return self._read(struct.unpack(">I", self._read(4))[0])

    def requests(self):
        """The client's requests after INIT, which is answered with version
        3 and the extensions: (type, request id bytes, whole body) each."""
        while True:
            p = self.packet()
            if p[0] == INIT:
                self.send(VERSION, struct.pack(">I", 3) + b"".join(s(n) + s(d) for n, d in self.extensions))
                continue
            yield p[0], p[1:5], p

    def send(self, kind, body):
        self.out.write(struct.pack(">IB", len(body) + 1, kind) + body)
        self.out.flush()

    def names(self, rid, *items):
        """A version 3 NAME reply of the given names, each its own long name,
        without attributes."""
        self.send(NAME, rid + struct.pack(">I", len(items)) +
                  b"".join(s(n) + s(n) + struct.pack(">I", 0) for n in items))


def read_some(fd, deadline):
    """The next bytes from fd; None at its end or when none came before
    the deadline (a time.monotonic() value)."""
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        return None
    return os.read(fd, 65536) or None


class HostSession:
    """kro-host over a settings file, with the client's side of its byte
    stream; its records in a log file."""

    def __init__(self, host, work, settings, env=None, log_name="host.log"):
        self.log = os.path.join(work, log_name)
        self.proc = subprocess.Popen([host, "--log", self.log, "--log-level", "operations", "--settings", settings,
                                      "sftp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.buf = b""
        self.next_id = 1

    def send(self, body):
        self.proc.stdin.write(frame(body))
        self.proc.stdin.flush()

    def reply(self, timeout):
        """(type, body) of the next reply, or None when none came in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            if len(self.buf) >= 4:
                n = struct.unpack(">I", self.buf[:4])[0]
                if len(self.buf) >= 4 + n:
                    body, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
                    return body[0], body[1:]
            chunk = read_some(fd, deadline)
            if not chunk:
                return None
            self.buf += chunk

    def init(self):
        self.send(bytes([INIT]) + u32(3))
        r = self.reply(30)
        return r is not None and r[0] == VERSION

    def request(self, kind, body):
        """Sends a request; its id."""
        rid = self.next_id
        self.next_id += 1
        self.send(bytes([kind]) + u32(rid) + body)
        return rid

    def stat(self, timeout, path=b"/"):
        """The status code of a STAT of path: 0 for its attributes, -1 for
        another reply, None when no reply came in time."""
        self.request(STAT, s(path))
        return self.status_of(self.reply(timeout))

    def open(self, path, pflags, timeout=20):
        """The handle of an opened file, or None."""
        self.request(OPEN, s(path) + u32(pflags) + u32(0))
        r = self.reply(timeout)
        return r[1][4:][4:] if r is not None and r[0] == HANDLE else None

    def opendir(self, path, timeout=20):
        self.request(OPENDIR, s(path))
        r = self.reply(timeout)
        return r[1][4:][4:] if r is not None and r[0] == HANDLE else None

    def listing(self, path, timeout=20):
        """The names of a folder's listing, or None when it fails."""
        handle = self.opendir(path, timeout)
        if handle is None:
            return None
        names = []
        while True:
            self.request(READDIR, s(handle))
            r = self.reply(timeout)
            if r is None:
                return None
            if r[0] == STATUS:
                break
            names += names_of(r[1][4:])
        self.request(CLOSE, s(handle))
        self.reply(timeout)
        return names

    @staticmethod
    def status_of(r):
        """0 for attributes, data, a handle or names; the code of a status;
        -1 for another reply; None for none."""
        if r is None:
            return None
        if r[0] in (ATTRS, DATA, HANDLE, NAME):
            return 0
        if r[0] != STATUS:
            return -1
        return struct.unpack(">I", r[1][4:8])[0]

    def leave(self, within=10):
        """The client goes: both of its pipes close. The seconds until
        kro-host has ended (None: still running after `within` s)."""
        start = time.monotonic()
        # Its output first: a thread of the test may still be blocked
        # writing its input, which ends once kro-host has gone; the input
        # is closed beside the wait.
        self.proc.stdout.close()
        threading.Thread(target=self._close_input, daemon=True).start()
        try:
            self.proc.wait(within)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        return time.monotonic() - start

    def _close_input(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


failures = []


def check(cond, what, detail=""):
    """Prints an "ok" or "FAIL" line (with the detail's end on failure)."""
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     ")[-4000:])
    return cond


def verdict(what):
    """The exit status: 1 after any failed check, else 0 with "WHAT: ok"."""
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print(what + ": ok")
    return 0

"""Raw SFTP frames for the e2e tests that talk to kro-host as a client of
their own: the packet and status numbers (version 6's too), the packing of
integers and strings, a reader of reply bodies, a client over kro-host's
pipes, a client of any version over a server command's standard streams,
data that never repeats, the transfer-end record in kro-host's log, and
the check lines and verdict those tests print. Reads no arguments: any
test may import it.
"""
import os
import random
import re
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
# Version 6: later status codes, access bits, open and rename flags.
NO_SUCH_PATH, DIR_NOT_EMPTY, NOT_A_DIRECTORY, FILE_IS_A_DIRECTORY = 10, 18, 19, 24
ACE4_READ_DATA, ACE4_WRITE_DATA = 0x1, 0x2
ACE4_READ_ATTRIBUTES, ACE4_WRITE_ATTRIBUTES = 0x80, 0x100
SSH_FXF_CREATE_NEW, SSH_FXF_CREATE_TRUNCATE, SSH_FXF_OPEN_EXISTING = 0, 1, 2
SSH_FXF_TEXT_MODE = 0x20
SSH_FXF_RENAME_OVERWRITE = 0x1
# Version 6 attributes: the file types, the flags of the fields present,
# the attribute bits.
TYPE_REGULAR, TYPE_DIRECTORY = 1, 2
A6_SIZE, A6_PERMISSIONS, A6_ACCESSTIME, A6_CREATETIME, A6_MODIFYTIME = 0x1, 0x4, 0x8, 0x10, 0x20
A6_ACL, A6_OWNERGROUP, A6_SUBSECOND, A6_BITS, A6_ALLOCATION = 0x40, 0x80, 0x100, 0x200, 0x400
A6_TEXT_HINT, A6_MIME, A6_LINK_COUNT, A6_UNTRANSLATED, A6_CTIME, A6_EXTENDED = \
    0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x80000000
BIT_SYSTEM, BIT_HIDDEN, BIT_COMPRESSED, BIT_SPARSE = 0x2, 0x4, 0x40, 0x80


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


class ProtocolError(Exception):
    """A reply that breaks the protocol."""


class ShortReply(ProtocolError, EOFError):
    """A reply that ends before its fields do."""


class Unsupported(Exception):
    """A request answered with OP_UNSUPPORTED."""


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ShortReply("reply ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def string(self):
        return self.take(self.u32())

    def rest(self):
        return self.take(len(self.data) - self.pos)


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


class StdioClient:
    """A client of any version over a server command's standard input and
    output (such as kro-host ... sftp): INIT on start, then one request
    and its reply at a time."""

    def __init__(self, argv, version=6, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 1
        self.send(bytes([INIT]) + u32(version))
        t, body = self.receive()
        if t != VERSION:
            raise ProtocolError("no VERSION answer")
        r = Reader(body)
        self.version = r.u32()
        self.extensions = {}
        while r.pos < len(body):
            name = r.string().decode()
            self.extensions[name] = r.string()

    def send(self, body):
        self.proc.stdin.write(frame(body))
        self.proc.stdin.flush()

    def receive(self):
        head = self.proc.stdout.read(4)
        if len(head) < 4:
            raise ProtocolError("server closed the stream")
        n = struct.unpack(">I", head)[0]
        body = self.proc.stdout.read(n)
        if len(body) < n or n < 1:
            raise ProtocolError("packet cut short")
        return body[0], body[1:]

    def request(self, ptype, payload):
        """(reply type, Reader after the request id) of one request."""
        rid = self.next_id
        self.next_id += 1
        self.send(bytes([ptype]) + u32(rid) + payload)
        t, body = self.receive()
        r = Reader(body)
        if r.u32() != rid:
            raise ProtocolError("answer to another request")
        return t, r

    @staticmethod
    def status_of(r):
        """(code, message) of a STATUS reply's Reader."""
        code = r.u32()
        message = r.string().decode(errors="replace")
        r.string()
        return code, message

    def expect(self, ptype, payload, want):
        """The Reader of a reply of type want; a STATUS other than OK (or
        any STATUS where want is not STATUS) raises."""
        t, r = self.request(ptype, payload)
        if t == STATUS:
            code, message = self.status_of(r)
            if code == OP_UNSUPPORTED:
                raise Unsupported(message)
            if want == STATUS:
                if code != OK:
                    raise ProtocolError("status %d: %s" % (code, message))
                return r
            raise ProtocolError("status %d: %s" % (code, message))
        if t != want:
            raise ProtocolError("answer type %d, not %d" % (t, want))
        return r

    def open(self, path, access, flags):
        """A version 6 OPEN of a regular file without attributes; its
        handle."""
        attrs = struct.pack(">IB", 0, TYPE_REGULAR)
        r = self.expect(OPEN, s(path) + struct.pack(">II", access, flags) + attrs, HANDLE)
        return r.string()

    def close(self, handle):
        self.expect(CLOSE, s(handle), STATUS)

    def write(self, handle, offset, data):
        self.expect(WRITE, s(handle) + u64(offset) + s(data), STATUS)

    def read(self, handle, offset, length):
        """The data read; b"" at the end of the file."""
        t, r = self.request(READ, s(handle) + struct.pack(">QI", offset, length))
        if t == STATUS:
            code, message = self.status_of(r)
            if code == EOF:
                return b""
            raise ProtocolError("read: status %d: %s" % (code, message))
        if t != DATA:
            raise ProtocolError("read: answer type %d" % t)
        return r.string()

    def read_all(self, path):
        h = self.open(path, ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING)
        out, off = b"", 0
        while True:
            chunk = self.read(h, off, 32768)
            if not chunk:
                break
            out += chunk
            off += len(chunk)
        self.close(h)
        return out

    def put(self, path, data):
        h = self.open(path, ACE4_WRITE_DATA, SSH_FXF_CREATE_TRUNCATE)
        if data:
            self.write(h, 0, data)
        self.close(h)

    def extended(self, name, payload, want=EXTENDED_REPLY):
        return self.expect(EXTENDED, s(name) + payload, want)

    def end(self):
        end_process(self.proc, 20)


def end_process(proc, within):
    """Closes the process's input and waits up to `within` s for it to end;
    kills it when it has not. Whether it ended by itself."""
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=within)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def read_some(fd, deadline):
    """The next bytes from fd; None at its end or when none came before
    the deadline (a time.monotonic() value)."""
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        return None
    return os.read(fd, 65536) or None


class HostSession:
    """kro-host over a settings file (or the mount options in args), with
    the client's side of its byte stream; its records in a log file, kept
    at the level given."""

    def __init__(self, host, work, settings, env=None, log_name="host.log", level="operations", args=None,
                 stderr=None):
        self.log = os.path.join(work, log_name)
        serve = args if args is not None else ["--settings", settings]
        self.proc = subprocess.Popen([host, "--log", self.log, "--log-level", level] + serve + ["sftp"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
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

    @staticmethod
    def message_of(r):
        """The message of a STATUS reply; None for another reply or none."""
        if r is None or r[0] != STATUS:
            return None
        return Reader(r[1][8:]).string().decode(errors="replace")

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


PAGE = 4096


def tagged_bytes(size, salt):
    """Bytes that never repeat: each 4 KiB page starts with its offset and
    the salt, the rest of it comes from a generator seeded by both, so a
    page out of place or from another source shows."""
    out = bytearray()
    for off in range(0, size, PAGE):
        head = struct.pack(">QQ", off, salt)
        out += head + random.Random(off * 1000003 + salt).randbytes(PAGE - len(head))
    return bytes(out[:size])


def transfer_end(text, path):
    """The fields of the "File transfer ended." record (code 90000) of the
    path in kro-host's log text, or None."""
    for line in text.splitlines():
        if "code=90000" in line and ("path=%s;" % path) in line:
            return dict(re.findall(r"(\w+)=([^;{}]*)", line))
    return None


failures = []


def check(cond, what, detail=""):
    """Prints an "ok" or "FAIL" line (with the detail's end on failure)."""
    if cond:
        print("ok   " + what)
    else:
        fail(what, detail)
    return cond


def fail(what, detail=""):
    """A failed check: its "FAIL" line (with the detail's end)."""
    print("FAIL " + what)
    failures.append(what)
    if detail:
        print("     " + detail.replace("\n", "\n     ")[-4000:])


def fail_unless(cond, failure):
    """A check that prints only when it fails, with the failure's own
    description (for probes that make many checks)."""
    if not cond:
        fail(failure)
    return cond


def verdict(what):
    """The exit status: 1 after any failed check, else 0 with "WHAT: ok"."""
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print(what + ": ok")
    return 0

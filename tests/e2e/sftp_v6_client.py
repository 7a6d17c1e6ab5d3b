#!/usr/bin/python3
"""A small SFTP version 6 client for the end-to-end tests.

It starts the server command given on its command line with the SFTP byte
stream on the command's standard input and output, negotiates version 6
and checks the version 6 extensions against a scratch folder that the
server serves as its root:

  sftp_v6_client.py [--local DIR] [--remote-prefix P] -- server command ...

The word ROOT in the server command stands for DIR; without --local, DIR is
a new temporary folder.

Every check prints one line ("ok", "unsupported" or "FAIL"); the exit code
is 1 when a check failed or an answer was malformed. Every extension the
server offers is served now, so an answer SSH_FX_OP_UNSUPPORTED fails the
run too. The whole run is bounded by an alarm.
"""

import argparse
import hashlib
import os
import signal
import struct
import subprocess
import sys
import tempfile

FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ, FXP_WRITE = 1, 2, 3, 4, 5, 6
FXP_FSTAT, FXP_REALPATH, FXP_STAT, FXP_RENAME = 8, 16, 17, 18
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FXP_EXTENDED, FXP_EXTENDED_REPLY = 200, 201
FX_OK, FX_EOF, FX_OP_UNSUPPORTED = 0, 1, 8

ACE4_READ_DATA, ACE4_WRITE_DATA = 0x1, 0x2
ACE4_READ_ATTRIBUTES, ACE4_WRITE_ATTRIBUTES = 0x80, 0x100
SSH_FXF_CREATE_NEW, SSH_FXF_CREATE_TRUNCATE, SSH_FXF_OPEN_EXISTING = 0, 1, 2
SSH_FXF_TEXT_MODE = 0x20
SSH_FXF_RENAME_OVERWRITE = 0x1


class ProtocolError(Exception):
    pass


class Unsupported(Exception):
    pass


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("answer ends early")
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


class Client:
    def __init__(self, argv, version=6):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 1
        self.send(bytes([FXP_INIT]) + struct.pack(">I", version))
        t, body = self.receive()
        if t != FXP_VERSION:
            raise ProtocolError("no VERSION answer")
        r = Reader(body)
        self.version = r.u32()
        self.extensions = {}
        while r.pos < len(body):
            name = r.string().decode()
            self.extensions[name] = r.string()

    def send(self, body):
        self.proc.stdin.write(struct.pack(">I", len(body)) + body)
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
        rid = self.next_id
        self.next_id += 1
        self.send(bytes([ptype]) + struct.pack(">I", rid) + payload)
        t, body = self.receive()
        r = Reader(body)
        if r.u32() != rid:
            raise ProtocolError("answer to another request")
        return t, r

    @staticmethod
    def status_of(r):
        code = r.u32()
        message = r.string().decode(errors="replace")
        r.string()
        return code, message

    def expect(self, ptype, payload, want):
        t, r = self.request(ptype, payload)
        if t == FXP_STATUS:
            code, message = self.status_of(r)
            if code == FX_OP_UNSUPPORTED:
                raise Unsupported(message)
            if want == FXP_STATUS:
                if code != FX_OK:
                    raise ProtocolError("status %d: %s" % (code, message))
                return r
            raise ProtocolError("status %d: %s" % (code, message))
        if t != want:
            raise ProtocolError("answer type %d, not %d" % (t, want))
        return r

    def open(self, path, access, flags):
        attrs = struct.pack(">IB", 0, 1)  # no attributes, regular file
        r = self.expect(FXP_OPEN, string(path) + struct.pack(">II", access, flags) + attrs, FXP_HANDLE)
        return r.string()

    def close(self, handle):
        self.expect(FXP_CLOSE, string(handle), FXP_STATUS)

    def write(self, handle, offset, data):
        self.expect(FXP_WRITE, string(handle) + struct.pack(">Q", offset) + string(data), FXP_STATUS)

    def read(self, handle, offset, length):
        t, r = self.request(FXP_READ, string(handle) + struct.pack(">QI", offset, length))
        if t == FXP_STATUS:
            code, message = self.status_of(r)
            if code == FX_EOF:
                return b""
            raise ProtocolError("read: status %d: %s" % (code, message))
        if t != FXP_DATA:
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

    def extended(self, name, payload, want=FXP_EXTENDED_REPLY):
        return self.expect(FXP_EXTENDED, string(name) + payload, want)

    def end(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--local", help="the folder the server serves")
    ap.add_argument("--remote-prefix", default="", help="the folder's path as the client names it")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("server", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    server = a.server[1:] if a.server[:1] == ["--"] else a.server
    scratch = None
    if not a.local:
        scratch = tempfile.TemporaryDirectory(prefix="kro-e2e-")
        a.local = scratch.name
    server = [a.local if w == "ROOT" else w for w in server]
    signal.alarm(a.timeout)

    failures = []

    def check(name, fn):
        try:
            fn()
            print("ok          " + name)
        except Unsupported as e:
            print("unsupported " + name + " (" + str(e) + ")")
            failures.append(name)
        except (ProtocolError, AssertionError, UnicodeDecodeError) as e:
            print("FAIL        " + name + ": " + str(e))
            failures.append(name)

    def remote(name):
        return a.remote_prefix + "/" + name

    c = Client(server, 6)
    content = b"".join(b"line %d\r\n" % i for i in range(1, 2001))

    def negotiation():
        assert c.version == 6, "version %d" % c.version
        assert c.extensions.get("newline") == b"\r\n", "newline %r" % c.extensions.get("newline")
        s2 = Reader(c.extensions["supported2"])
        s2.take(20 + 4)  # masks, maximum read size, block vectors
        for _ in range(s2.u32()):  # attribute extension names
            s2.string()
        names = [s2.string().decode() for _ in range(s2.u32())]
        # Everything named is answered (no check-file without a variant).
        assert "check-file" not in names and "check-file-blocks" not in names, names
        for n in ("copy-file", "copy-data", "space-available", "check-file-name", "check-file-handle", "text-seek"):
            assert n in names, n
        assert c.extensions.get("versions") == b"2,3,4,6"

    def copy_file():
        c.put(remote("src.txt"), content)
        c.extended("copy-file", string(remote("src.txt")) + string(remote("copy.txt")) + b"\x00", FXP_STATUS)
        assert c.read_all(remote("copy.txt")) == content
        with open(os.path.join(a.local, "copy.txt"), "rb") as f:
            assert f.read() == content
        # Not over an existing file unless asked.
        t, r = c.request(FXP_EXTENDED, string("copy-file") + string(remote("src.txt")) + string(remote("copy.txt")) + b"\x00")
        assert t == FXP_STATUS and c.status_of(r)[0] != FX_OK, "copied over an existing file"
        c.extended("copy-file", string(remote("src.txt")) + string(remote("copy.txt")) + b"\x01", FXP_STATUS)

    def copy_data():
        src = c.open(remote("src.txt"), ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING)
        dst = c.open(remote("part.txt"), ACE4_WRITE_DATA | ACE4_READ_DATA, SSH_FXF_CREATE_TRUNCATE)
        c.write(dst, 0, b"HEAD")
        c.extended("copy-data", string(src) + struct.pack(">QQ", 100, 1000) + string(dst) + struct.pack(">Q", 4),
                   FXP_STATUS)
        c.close(src)
        c.close(dst)
        assert c.read_all(remote("part.txt")) == b"HEAD" + content[100:1100]

    def space_available():
        r = c.extended("space-available", string(remote("")))
        total, free, user_total, user_free = r.u64(), r.u64(), r.u64(), r.u64()
        unit = r.u32()
        st = os.statvfs(a.local)
        # The device's figures are the served folder's; the user's may be
        # unknown (0).
        assert total == st.f_blocks * st.f_frsize, (total, st.f_blocks * st.f_frsize)
        assert free <= total and user_total <= total and unit > 0, (total, free, user_total, user_free, unit)
        assert user_total == 0 or user_free <= user_total, (user_total, user_free)

    def check_file_name():
        r = c.extended("check-file-name", string(remote("src.txt")) + string("sha256,md5") + struct.pack(">QQI", 0, 0, 0))
        alg = r.string().decode()
        digest = r.rest()
        want = {"sha256": hashlib.sha256, "md5": hashlib.md5}[alg](content).digest()
        assert digest == want, (alg, digest.hex())

    def check_file_handle():
        h = c.open(remote("src.txt"), ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING)
        try:
            r = c.extended("check-file-handle",
                           string(h) + string("sha1") + struct.pack(">QQI", 10, 1000, 0))
            alg = r.string().decode()
            assert alg == "sha1", alg
            assert r.rest() == hashlib.sha1(content[10:1010]).digest()
        finally:
            c.close(h)

    def text_seek():
        h = c.open(remote("src.txt"), ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING | SSH_FXF_TEXT_MODE)
        try:
            c.extended("text-seek", string(h) + struct.pack(">Q", 9), FXP_STATUS)
            # The next read without a known offset starts at line 10 (the
            # line number counts from 0).
            data = c.read(h, 0xFFFFFFFFFFFFFFFF, 32)
            assert data.startswith(b"line 10"), data
        finally:
            c.close(h)

    def rename_flags():
        c.put(remote("target.txt"), b"target")
        c.put(remote("other.txt"), b"other")
        # Without the overwrite flag a rename onto a file fails and leaves
        # both files as they were.
        t, r = c.request(FXP_RENAME, string(remote("other.txt")) + string(remote("target.txt")) + struct.pack(">I", 0))
        assert t == FXP_STATUS, "answer type %d" % t
        code = c.status_of(r)[0]
        assert code != FX_OK, "renamed over an existing file"
        with open(os.path.join(a.local, "target.txt"), "rb") as f:
            assert f.read() == b"target"
        assert c.read_all(remote("other.txt")) == b"other"
        c.expect(FXP_RENAME, string(remote("other.txt")) + string(remote("target.txt")) +
                 struct.pack(">I", SSH_FXF_RENAME_OVERWRITE), FXP_STATUS)
        with open(os.path.join(a.local, "target.txt"), "rb") as f:
            assert f.read() == b"other"
        assert not os.path.exists(os.path.join(a.local, "other.txt"))

    check("negotiation and newline", negotiation)
    check("copy-file", copy_file)
    check("copy-data", copy_data)
    check("space-available", space_available)
    check("check-file-name", check_file_name)
    check("check-file-handle", check_file_handle)
    check("text-seek", text_seek)
    check("rename with and without overwrite", rename_flags)
    c.end()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The version 6 extensions, through the shared frame module's client.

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
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sftp_frames import (ACE4_READ_DATA, ACE4_WRITE_DATA, EXTENDED, OK, RENAME, SSH_FXF_CREATE_TRUNCATE,  # noqa: E402
                         SSH_FXF_OPEN_EXISTING, SSH_FXF_RENAME_OVERWRITE, SSH_FXF_TEXT_MODE, STATUS, ProtocolError,
                         Reader, StdioClient, Unsupported, s)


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

    c = StdioClient(server, 6)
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
        c.extended("copy-file", s(remote("src.txt")) + s(remote("copy.txt")) + b"\x00", STATUS)
        assert c.read_all(remote("copy.txt")) == content
        with open(os.path.join(a.local, "copy.txt"), "rb") as f:
            assert f.read() == content
        # Not over an existing file unless asked.
        t, r = c.request(EXTENDED, s("copy-file") + s(remote("src.txt")) + s(remote("copy.txt")) + b"\x00")
        assert t == STATUS and c.status_of(r)[0] != OK, "copied over an existing file"
        c.extended("copy-file", s(remote("src.txt")) + s(remote("copy.txt")) + b"\x01", STATUS)
        # Overwriting where nothing is there makes the file.
        c.extended("copy-file", s(remote("src.txt")) + s(remote("fresh.txt")) + b"\x01", STATUS)
        assert c.read_all(remote("fresh.txt")) == content, "copy-file with overwrite onto a new name"
        # A shorter file over a longer one leaves no old tail.
        c.put(remote("short.txt"), b"short\n")
        c.extended("copy-file", s(remote("short.txt")) + s(remote("copy.txt")) + b"\x01", STATUS)
        got = c.read_all(remote("copy.txt"))
        assert got == b"short\n", "copy-file over a longer file holds %d bytes: %r" % (len(got), got[:40])

    def copy_data():
        src = c.open(remote("src.txt"), ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING)
        dst = c.open(remote("part.txt"), ACE4_WRITE_DATA | ACE4_READ_DATA, SSH_FXF_CREATE_TRUNCATE)
        c.write(dst, 0, b"HEAD")
        c.extended("copy-data", s(src) + struct.pack(">QQ", 100, 1000) + s(dst) + struct.pack(">Q", 4),
                   STATUS)
        c.close(src)
        c.close(dst)
        assert c.read_all(remote("part.txt")) == b"HEAD" + content[100:1100]

    def space_available():
        r = c.extended("space-available", s(remote("")))
        total, free, user_total, user_free = r.u64(), r.u64(), r.u64(), r.u64()
        unit = r.u32()
        st = os.statvfs(a.local)
        # The device's figures are the served folder's; the user's may be
        # unknown (0).
        assert total == st.f_blocks * st.f_frsize, (total, st.f_blocks * st.f_frsize)
        assert free <= total and user_total <= total and unit > 0, (total, free, user_total, user_free, unit)
        assert user_total == 0 or user_free <= user_total, (user_total, user_free)

    def check_file_name():
        r = c.extended("check-file-name", s(remote("src.txt")) + s("sha256,md5") + struct.pack(">QQI", 0, 0, 0))
        alg = r.string().decode()
        digest = r.rest()
        want = {"sha256": hashlib.sha256, "md5": hashlib.md5}[alg](content).digest()
        assert digest == want, (alg, digest.hex())

    def check_file_handle():
        h = c.open(remote("src.txt"), ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING)
        try:
            r = c.extended("check-file-handle",
                           s(h) + s("sha1") + struct.pack(">QQI", 10, 1000, 0))
            alg = r.string().decode()
            assert alg == "sha1", alg
            assert r.rest() == hashlib.sha1(content[10:1010]).digest()
        finally:
            c.close(h)

    def text_seek():
        h = c.open(remote("src.txt"), ACE4_READ_DATA, SSH_FXF_OPEN_EXISTING | SSH_FXF_TEXT_MODE)
        try:
            c.extended("text-seek", s(h) + struct.pack(">Q", 9), STATUS)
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
        t, r = c.request(RENAME, s(remote("other.txt")) + s(remote("target.txt")) + struct.pack(">I", 0))
        assert t == STATUS, "answer type %d" % t
        code = c.status_of(r)[0]
        assert code != OK, "renamed over an existing file"
        with open(os.path.join(a.local, "target.txt"), "rb") as f:
            assert f.read() == b"target"
        assert c.read_all(remote("other.txt")) == b"other"
        c.expect(RENAME, s(remote("other.txt")) + s(remote("target.txt")) +
                 struct.pack(">I", SSH_FXF_RENAME_OVERWRITE), STATUS)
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

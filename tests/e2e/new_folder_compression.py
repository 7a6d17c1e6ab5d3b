#!/usr/bin/python3
"""Compression of new folders and files through a version 6 client.

A version 6 MKDIR (and OPEN) may ask for the COMPRESSED attribute bit set
or cleared. Where the volume compresses (Btrfs, on a loop-mounted image
made here), the new folder's kernel compression flag (FS_COMPR_FL) ends up
as asked: set when asked for, cleared on a folder that took it from its
compressed parent. Where the volume does not compress (the scratch folder
under the temporary folder), a folder asked to be compressed is still made
and answered OK, with the remark "CompressionNotSet" in its record.

  new_folder_compression.py KRO_HOST

Loop mounts need root, mkfs.btrfs (btrfs-progs) and a kernel that mounts
Btrfs images: where one is missing the test says which and is skipped (77),
or fails under CI=true as a missing peer does. The image is unmounted and
its loop device released on every way out.
"""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jump_hosts import peer_missing  # noqa: E402
from sftp_frames import (A6_BITS, ACE4_WRITE_DATA, BIT_COMPRESSED, MKDIR, OK, OPEN, SSH_FXF_CREATE_NEW,  # noqa: E402
                         STATUS, TYPE_DIRECTORY, TYPE_REGULAR, StdioClient, sftp_string)

# kro-host's path, from the command line.
HOST = None

FS_IOC_GETFLAGS = 0x80086601
FS_COMPR_FL = 0x4
BTRFS_MAGIC = 0x9123683E


def compressed(path):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
    finally:
        os.close(fd)
    return bool(flags & FS_COMPR_FL)


def bits(kind, on):
    """Attributes that ask for COMPRESSED set (on) or cleared."""
    return struct.pack(">IBII", A6_BITS, kind, BIT_COMPRESSED if on else 0, BIT_COMPRESSED)


class Session:
    """kro-host serving `root` to a version 6 client, every record logged."""

    def __init__(self, root, work):
        self.root = root
        self.log = os.path.join(work, "log")
        self.c = StdioClient([HOST, "--log", self.log, "--log-level", "operations", "--root", root, "sftp"], 6)
        assert self.c.version == 6, self.c.version

    def status(self, ptype, payload):
        t, r = self.c.request(ptype, payload)
        assert t == STATUS, "answer type %d" % t
        return self.c.status_of(r)

    def mkdir(self, name, attrs=struct.pack(">IB", 0, TYPE_DIRECTORY)):
        code, message = self.status(MKDIR, sftp_string("/" + name) + attrs)
        assert code == OK, "mkdir %s: status %d %s" % (name, code, message)
        return os.path.join(self.root, name)

    def create(self, name, attrs):
        t, r = self.c.request(OPEN, sftp_string("/" + name) + struct.pack(">II", ACE4_WRITE_DATA, SSH_FXF_CREATE_NEW) +
                              attrs)
        assert t != STATUS, "open %s: status %r" % (name, self.c.status_of(r))
        self.c.close(r.string())
        return os.path.join(self.root, name)

    def records(self, path):
        """The provider's records that name the path (read once the session
        has ended: the records reach the log apart from the answers)."""
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [l for l in f if "moduleName=StrellKroWin;" in l and re.search(r"path=%s[; ]" % re.escape(path), l)]

    def end(self):
        self.c.end()


def record(lines, code):
    found = [l for l in lines if "code=%d;" % code in l]
    return found[0] if found else None


def on_btrfs(work):
    """Checks on a Btrfs image mounted below work."""
    mnt = os.path.join(work, "mnt")
    img = os.path.join(work, "btrfs.img")
    os.mkdir(mnt)
    with open(img, "wb") as f:
        f.truncate(256 << 20)
    r = subprocess.run(["mkfs.btrfs", "-q", img], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        peer_missing("mkfs.btrfs failed: " + (r.stderr or r.stdout).strip())
    r = subprocess.run(["mount", "-o", "loop", img, mnt], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        peer_missing("this machine refuses a loop mount of a Btrfs image: " + (r.stderr or r.stdout).strip())
    try:
        assert statfs_type(mnt) == BTRFS_MAGIC, "the image is not mounted as Btrfs"
        root = os.path.join(mnt, "served")
        os.mkdir(root)
        os.chmod(root, 0o777)
        s = Session(root, work)
        try:
            # Asked for: the new folder is compressed.
            c = s.mkdir("c", bits(TYPE_DIRECTORY, True))
            assert compressed(c), "MKDIR with COMPRESSED: the folder has no compression flag"
            # A folder made in it takes its compression ...
            inherit = s.mkdir("c/inherit")
            assert compressed(inherit), "a folder made in a compressed one did not take its compression"
            # ... unless it asks for none.
            clear = s.mkdir("c/clear", bits(TYPE_DIRECTORY, False))
            assert not compressed(clear), "MKDIR with COMPRESSED cleared: the folder kept the parent's flag"
            # A new file asked to be compressed is (the same adjustment).
            f = s.create("file", bits(TYPE_REGULAR, True))
            assert compressed(f), "OPEN with COMPRESSED: the file has no compression flag"
        finally:
            s.end()
        # Neither folder's record names a remark.
        for path in ("/c", "/c/clear"):
            lines = s.records(path)
            assert "remarks=" not in (record(lines, 29000) or "remarks="), lines
    finally:
        unmount(mnt, img)
    print("ok          Btrfs: set where asked, cleared where inherited, new files too")


def statfs_type(path):
    r = subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True, text=True, check=True)
    return int(r.stdout.strip(), 16)


def unmount(mnt, img):
    r = subprocess.run(["umount", mnt], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        subprocess.run(["umount", "-l", mnt], capture_output=True, timeout=60)
    # mount -o loop releases its device on unmount; one left behind (a lazy
    # unmount, an old mount) is released here.
    r = subprocess.run(["losetup", "-j", img], capture_output=True, text=True, timeout=60)
    for line in r.stdout.splitlines():
        dev = line.split(":", 1)[0]
        if dev:
            subprocess.run(["losetup", "-d", dev], capture_output=True, timeout=60)


def without_compression(work):
    """Checks on the scratch folder's own volume, which does not compress."""
    root = os.path.join(work, "plain")
    os.mkdir(root)
    if statfs_type(root) == BTRFS_MAGIC:
        print("skipped     the temporary folder's volume compresses: no volume without compression to try")
        return
    s = Session(root, work)
    try:
        nc = s.mkdir("nc", bits(TYPE_DIRECTORY, True))
        assert os.path.isdir(nc)
        # Asking for no compression where there is none changes nothing.
        s.mkdir("nc2", bits(TYPE_DIRECTORY, False))
    finally:
        s.end()
    lines = s.records("/nc")
    assert "remarks=CompressionNotSet" in (record(lines, 29000) or ""), lines
    failed = record(lines, 29602) or ""
    assert "compression=Enable" in failed and "File compression is not supported on this volume." in failed, lines
    lines = s.records("/nc2")
    assert "remarks=" not in (record(lines, 29000) or "remarks="), lines
    assert record(lines, 29602) is None, lines
    print("ok          a volume without compression: OK with the remark CompressionNotSet")


def timed_out(*_):
    raise AssertionError("timed out")


def main():
    global HOST
    HOST = sys.argv[1] if len(sys.argv) > 1 else "kro-host"
    # The time limit ends the checks through the same way out as a failure,
    # so the image is still unmounted.
    signal.signal(signal.SIGALRM, timed_out)
    signal.alarm(180)
    work = tempfile.mkdtemp(prefix="kro-compress-")
    try:
        without_compression(work)
        if os.geteuid() != 0:
            peer_missing("a loop mount of a Btrfs image needs root")
        if not shutil.which("mkfs.btrfs"):
            peer_missing("mkfs.btrfs is not installed (btrfs-progs)")
        on_btrfs(work)
    except AssertionError as e:
        print("FAIL        %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

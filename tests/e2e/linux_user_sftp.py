#!/usr/bin/python3
"""What a user of a Linux host meets through real clients and raw frames.

  linux_user_sftp.py KRO_HOST

Each part runs its own sessions of `kro-host ... sftp` over scratch folders
and checks the outcome on disk:

- links: symbolic links to files and folders, relative and absolute, that
  stay inside the served folder or lead out of it, under a root of "/" and
  under a folder, through paramiko (stat, listdir, chdir, normalize, open)
  and OpenSSH's sftp (cd, ls -l, get);
- modes: files and folders made for a client get no wider permission bits
  than it asked for (OpenSSH's put of 0600 and 0640 files, paramiko's mkdir
  with 0700), and the umask's where it asked for none;
- grants: on an upload-only mount the uploader's hold on its new file is
  the file's, not its name's: another file moved in under the name can be
  neither read nor removed;
- offsets: a WRITE beyond 2^63-1 fails and changes nothing, and so does a
  READ (but at all ones, which reads on after a text-seek);
- long paths: a path longer than any file system path is refused, whatever
  its length, before it costs the process memory of its size;
- readlink: a relative link inside the mount reads back as its own text
  (paramiko; and sshfs follows such links where FUSE is present);
- names: a name no file name may hold is refused as an invalid file name;
- created: an OPEN that creates a file gives it the times and the hidden
  and system bits it carries (paramiko's version 3 OPEN with ACMODTIME, a
  version 6 OPEN with ACCESSTIME, MODIFYTIME and BITS);
- made links: symbolic links to targets not there yet, and relative texts
  kept as the client wrote them (paramiko, OpenSSH's ln -s), READLINK of
  them; a text that leads out of a mount is refused;
- listings: "." carries the time of the folder it stands for, a symbolic
  link its own mode and size (OpenSSH's ls -la, paramiko); an upload-only
  folder refuses to be listed with "permission denied";
- sparse: files with holes are reported sparse where the file system keeps
  holes (the temporary folder and tmpfs), SETSTAT and OPEN make a file
  sparse there, and compression stays refused where the file system has
  none.

Exit code 1 on any failure; every wait is bounded.
"""

import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_sftp as raw  # noqa: E402
from hostile_sftp import (OPEN, READ, WRITE, CLOSE, STAT, REALPATH, EXTENDED, STATUS, FAILURE,  # noqa: E402
                          NO_SUCH_FILE, RD, WR, s, u32, u64, open3, check, fail)
from paramiko_client import Pipe  # noqa: E402

import paramiko  # noqa: E402

HOST = raw.HOST = sys.argv[1]
INVALID_FILENAME = 20


def umask022():
    os.umask(0o022)


class Client:
    """paramiko's SFTP client on one kro-host session over a socket pair."""

    def __init__(self, args):
        mine, theirs = socket.socketpair()
        self.proc = subprocess.Popen([HOST] + args + ["sftp"], stdin=theirs, stdout=theirs,
                                     stderr=subprocess.DEVNULL, preexec_fn=umask022)
        theirs.close()
        self.sock = mine
        self.sftp = paramiko.SFTPClient(Pipe(mine))

    def readlink(self, path):
        """The link's text as the server answers it; None when refused."""
        try:
            return self.sftp.readlink(path)
        except IOError:
            return None

    def close(self):
        self.sftp.close()
        self.sock.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            fail("kro-host did not end within 20 s")
            self.proc.kill()
            self.proc.wait()


def attempt(fn):
    """True when the call succeeds, False when the server refuses it."""
    try:
        fn()
        return True
    except IOError:
        return False


def openssh_batch(args, commands, cwd):
    """Runs OpenSSH's sftp on one batch; (exit code, output)."""
    batch = os.path.join(cwd, "batch")
    with open(batch, "w") as f:
        f.write("".join(c + "\n" for c in commands))
    cmd = " ".join([HOST] + args + ["sftp"])
    p = subprocess.run(["sftp", "-b", batch, "-D", cmd], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60, preexec_fn=umask022)
    return p.returncode, p.stdout.decode(errors="replace")


def links(work):
    # A served folder with a file and a folder in it, and beside it a folder
    # that a folder root does not serve.
    base = os.path.realpath(work)
    root = os.path.join(base, "served")
    out = os.path.join(base, "outside")
    os.makedirs(os.path.join(root, "sd"))
    os.makedirs(os.path.join(out, "od"))
    for p, text in (("served/f.txt", "inside"), ("served/sd/inner.txt", "inner"),
                    ("outside/secret.txt", "secret"), ("outside/od/inner.txt", "outer")):
        with open(os.path.join(base, p), "w") as f:
            f.write(text)
    # name, target, folder?, leads out of the folder root?
    kinds = [
        ("rel-file", "f.txt", False, False),
        ("rel-dir", "sd", True, False),
        ("abs-file", os.path.join(root, "f.txt"), False, False),
        ("abs-dir", os.path.join(root, "sd"), True, False),
        ("rel-out-file", "../outside/secret.txt", False, True),
        ("rel-out-dir", "../outside/od", True, True),
        ("abs-out-file", os.path.join(out, "secret.txt"), False, True),
        ("abs-out-dir", os.path.join(out, "od"), True, True),
    ]
    for name, target, _, _ in kinds:
        os.symlink(target, os.path.join(root, name))

    for label, args, prefix, everything_inside in (("folder root", ["--root", root], "/", False),
                                                   ("root /", ["--root", "/"], root + "/", True)):
        c = Client(args)
        for name, target, folder, leads_out in kinds:
            follow = everything_inside or not leads_out
            path = prefix + name
            what = "%s, %s link" % (label, name)
            check(attempt(lambda: c.sftp.stat(path)) == follow, "%s: stat" % what)
            # REALPATH answers where the link is followed; where it is not,
            # an answer never names the place outside.
            real = []
            check(attempt(lambda: real.append(c.sftp.normalize(path))) or not follow, "%s: realpath" % what)
            check(not real or everything_inside or "outside" not in real[0], "%s: realpath %r" % (what, real))
            # The link itself is always there to see.
            check(attempt(lambda: c.sftp.lstat(path)), "%s: lstat" % what)
            if folder:
                expect = "inner" if not leads_out else "outer"
                check(attempt(lambda: c.sftp.listdir(path)) == follow, "%s: listdir" % what)
                if follow:
                    check("inner.txt" in c.sftp.listdir(path), "%s: listdir lacks inner.txt" % what)
                    with c.sftp.open(path + "/inner.txt") as f:
                        check(f.read() == expect.encode(), "%s: read through the folder link" % what)
                    c.sftp.chdir(path)
                    check(c.sftp.stat("inner.txt").st_size == len(expect), "%s: stat after chdir" % what)
                    c.sftp.chdir(prefix)
                else:
                    check(not attempt(lambda: c.sftp.open(path + "/inner.txt").read()),
                          "%s: opened a file through it" % what)
            else:
                got = []
                check(attempt(lambda: got.append(c.sftp.open(path).read())) == follow, "%s: open" % what)
                if got:
                    want = b"secret" if leads_out else b"inside"
                    check(got[0] == want, "%s: read %r" % (what, got[0]))
        c.close()

    # OpenSSH's sftp: cd and ls -l through the folder links, get through them.
    local = os.path.join(base, "local")
    os.mkdir(local)
    for args, prefix in ((["--root", root], ""), (["--root", "/"], root + "/")):
        for name in ("rel-dir", "abs-dir"):
            code, text = openssh_batch(args, ["cd " + prefix + name, "ls -l", "get inner.txt got.txt"], local)
            got = os.path.join(local, "got.txt")
            ok = code == 0 and "inner.txt" in text and os.path.exists(got) and open(got).read() == "inner"
            check(ok, "OpenSSH sftp %s: cd/ls -l/get through %s: %s" % (args[1], name, text.strip()[-300:]))
            if os.path.exists(got):
                os.remove(got)
    for name in ("rel-out-dir", "abs-out-dir"):
        code, text = openssh_batch(["--root", root], ["cd " + name], local)
        check(code != 0, "OpenSSH sftp: cd through %s out of the folder root succeeded" % name)


def modes(work):
    root = os.path.join(work, "modes")
    local = os.path.join(work, "modes-local")
    os.makedirs(root)
    os.makedirs(local)
    for m in (0o600, 0o640, 0o755):
        p = os.path.join(local, "m%o" % m)
        with open(p, "w") as f:
            f.write("x")
        os.chmod(p, m)
    code, text = openssh_batch(["--root", root], ["put m600", "put m640", "put m755", "mkdir dflt"], local)
    check(code == 0, "OpenSSH sftp put: %s" % text.strip()[-300:])
    c = Client(["--root", root])
    c.sftp.mkdir("private", 0o700)
    c.sftp.mkdir("shared", 0o750)
    with c.sftp.open("plain", "w") as f:  # paramiko's open sends no permissions
        f.write("x")
    c.close()
    want = {"m600": 0o600, "m640": 0o640, "m755": 0o755, "dflt": 0o755, "private": 0o700, "shared": 0o750,
            "plain": 0o644}
    for name, mode in want.items():
        p = os.path.join(root, name)
        got = stat.S_IMODE(os.stat(p).st_mode) if os.path.exists(p) else None
        check(got == mode, "mode of %s: %s, want %o" % (name, None if got is None else "%o" % got, mode))


def grants(work):
    root = os.path.join(work, "upload")
    os.makedirs(root)
    c = Client(["--mount", "/=%s:List,ReadWriteDeleteNew" % root])
    with c.sftp.open("up.txt", "w") as f:
        f.write("mine")
    # The uploader's own new file: readable while the hold lasts.
    check(attempt(lambda: c.sftp.open("up.txt").read()), "grants: the new file cannot be read back")
    # A pick-up job moves it away and another file lands under the name.
    os.rename(os.path.join(root, "up.txt"), os.path.join(work, "picked.txt"))
    with open(os.path.join(root, "up.txt"), "w") as f:
        f.write("someone else's")
    check(not attempt(lambda: c.sftp.open("up.txt").read()), "grants: read another file under the name")
    check(not attempt(lambda: c.sftp.remove("up.txt")), "grants: removed another file under the name")
    check(os.path.exists(os.path.join(root, "up.txt")), "grants: the other file is gone")
    # A new file removed through the session is no longer held: a file that
    # lands under its name later is not the uploader's.
    with c.sftp.open("gone.txt", "w") as f:
        f.write("mine")
    c.sftp.remove("gone.txt")
    with open(os.path.join(root, "gone.txt"), "w") as f:
        f.write("someone else's")
    check(not attempt(lambda: c.sftp.open("gone.txt").read()), "grants: read a file under a removed name")
    # Renamed through the session: the hold moves with the file.
    with c.sftp.open("a.txt", "w") as f:
        f.write("mine")
    c.sftp.rename("a.txt", "b.txt")
    check(attempt(lambda: c.sftp.open("b.txt").read()), "grants: the renamed new file cannot be read")
    with open(os.path.join(root, "a.txt"), "w") as f:
        f.write("someone else's")
    check(not attempt(lambda: c.sftp.open("a.txt").read()), "grants: read a file under the old name")
    c.close()


def offsets(work):
    root = os.path.join(work, "offsets")
    os.makedirs(root)
    with open(os.path.join(root, "f"), "wb") as f:
        f.write(b"0123456789")
    x = raw.Session(root)
    h = x.handle(OPEN, open3("/f", RD | WR))
    # A READ at all ones reads on from where a text-seek left the file.
    for off in (0xFFFFFFFFFFFFFFFF, 1 << 63, 0xFFFFFFFFFFFFFFFE):
        for what, ptype, payload in (("WRITE", WRITE, s(h) + u64(off) + s(b"tail")),
                                     ("READ", READ, s(h) + u64(off) + u32(10))):
            if ptype == READ and off == 0xFFFFFFFFFFFFFFFF:
                continue
            t, r = x.request(ptype, payload)
            code = r.u32() if t == STATUS else None
            text = r.string().decode(errors="replace") if t == STATUS else ""
            check(code == FAILURE and "offset" in text, "%s at %#x: status %r %r" % (what, off, code, text))
    x.status(CLOSE, s(h))
    x.end()
    with open(os.path.join(root, "f"), "rb") as f:
        check(f.read() == b"0123456789", "WRITE beyond 2^63-1 changed the file")


def long_paths(work):
    root = os.path.join(work, "long")
    os.makedirs(root)
    x = raw.Session(root)
    for n in (32768, 1 << 20, 8 * (1 << 20) - 64):
        for what, ptype, payload in (("STAT", STAT, s(b"/" + b"a" * n)),
                                     ("REALPATH", REALPATH, s(b"/" + b"a" * n)),
                                     ("statvfs", EXTENDED, s("statvfs@openssh.com") + s(b"/" + b"a" * n))):
            t, r = x.request(ptype, payload, timeout=30)
            code = r.u32() if t == STATUS else None
            text = r.string().decode(errors="replace") if t == STATUS else ""
            check(code == FAILURE and "longer" in text, "%s of %d bytes: %r %r" % (what, n, code, text))
    # Refused before they are converted, the paths cost the process no
    # memory of their size.
    rss = x.rss_kib()
    check(rss is not None and rss < 64 * 1024, "long paths: the process holds %s KiB" % rss)
    # Paths up to the limit are taken as paths.
    check(x.status(STAT, s("/" + "a" * 200)) == NO_SUCH_FILE, "a 200-byte path is not answered as missing")
    check(x.works(), "long paths: the session stopped serving")
    x.end()


def readlinks(work):
    root = os.path.join(work, "readlink")
    os.makedirs(os.path.join(root, "d", "e"))
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello")
    with open(os.path.join(root, "d", "e", "f"), "w") as f:
        f.write("hello")
    # name: (text on disk, READLINK's answer). Relative texts inside the
    # mount read back as they are; an absolute text is answered as the path
    # it leads to in the mount; a text that climbs out of the mount on its
    # way is refused, as opening through it is.
    table = {
        "fuse-ln2": ("hello.txt", "hello.txt"),
        "d/up": ("../hello.txt", "../hello.txt"),
        "d/e/deep": ("../../hello.txt", "../../hello.txt"),
        "d/here": ("./e", "./e"),
        "d/e/x": ("../../d/e/f", "../../d/e/f"),
        "d/y": ("e/f", "e/f"),
        "abs": (os.path.join(os.path.realpath(root), "hello.txt"), "/hello.txt"),
        "climb": ("../readlink/hello.txt", None),
    }
    for name, (target, _) in table.items():
        os.symlink(target, os.path.join(root, name))
    c = Client(["--root", root])
    for name, (_, text) in table.items():
        got = c.readlink(name)
        check(got == text, "readlink %s: %r, want %r" % (name, got, text))
    c.close()
    # Under a mount point the relative text stays as it is; the absolute
    # answer gains the mount's path.
    c = Client(["--mount", "/m=" + root])
    for name, text in (("/m/d/up", "../hello.txt"), ("/m/abs", "/m/hello.txt")):
        got = c.readlink(name)
        check(got == text, "readlink %s: %r, want %r" % (name, got, text))
    c.close()
    sshfs(work, root)


def sshfs(work, root):
    # scripts/setup installs sshfs; FUSE itself may be missing (a container
    # without /dev/fuse), and then only this part is left out.
    if not shutil.which("sshfs"):
        if os.environ.get("CI") == "true":
            fail("sshfs is not installed")
        else:
            print("readlink: sshfs part skipped: sshfs is not installed")
        return
    if not os.path.exists("/dev/fuse"):
        print("readlink: sshfs part skipped: no /dev/fuse")
        return
    point = os.path.join(work, "mnt")
    os.mkdir(point)
    ssh = os.path.join(work, "ssh-stand-in")
    with open(ssh, "w") as f:
        f.write("#!/bin/sh\nexec %s --root %s sftp\n" % (HOST, root))
    os.chmod(ssh, 0o755)
    p = subprocess.run(["sshfs", "-o", "ssh_command=" + ssh, "localhost:/", point], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    if p.returncode != 0:
        text = p.stdout.decode(errors="replace").strip()
        if os.environ.get("CI") == "true" or "fuse" not in text.lower():
            fail("sshfs did not mount: %s" % text)
        else:
            print("readlink: sshfs part skipped: FUSE is not usable here: %s" % text)
        return
    try:
        # Links whose text climbs with ".." are not followed by sshfs, over
        # OpenSSH's server too: those that do not climb are.
        for name in ("fuse-ln2", "d/y"):
            try:
                with open(os.path.join(point, name)) as f:
                    check(f.read() == "hello", "sshfs: read through %s" % name)
            except OSError as e:
                fail("sshfs: read through %s: %s" % (name, e))
        check(os.readlink(os.path.join(point, "fuse-ln2")) == "hello.txt", "sshfs: readlink fuse-ln2")
    finally:
        fuse = shutil.which("fusermount3") or shutil.which("fusermount") or "umount"
        subprocess.run([fuse, "-u", point] if "fusermount" in fuse else [fuse, point], timeout=30)


def names(work):
    root = os.path.join(work, "names")
    os.makedirs(root)
    x = raw.Session(root, version=6)
    for name in ("new?.txt", "a*b", "pipe|name", "quote\"d", "lt<", "gt>"):
        t, r = x.request(OPEN, raw.open6("/" + name, 0x2, 0))  # WRITE_DATA, CREATE_NEW
        code = r.u32() if t == STATUS else None
        text = r.string().decode(errors="replace") if t == STATUS else ""
        check(code == INVALID_FILENAME and "?" in text and "|" in text,
              "v6 create %r: status %r %r" % (name, code, text))
    x.end()
    # Version 3 has no status for it: a failure whose text says the name is
    # not allowed, for an upload, a new folder and a rename.
    with open(os.path.join(root, "ok.txt"), "w") as f:
        f.write("ok")
    c = Client(["--root", root])
    for what, fn in (("create new?.txt", lambda: c.sftp.open("new?.txt", "w")),
                     ("mkdir a*b", lambda: c.sftp.mkdir("a*b")),
                     ("mkdir ctl", lambda: c.sftp.mkdir("c\x01d")),
                     ("rename to q|r", lambda: c.sftp.rename("ok.txt", "q|r"))):
        try:
            fn()
            fail("v3 %s succeeded" % what)
        except IOError as e:
            check("not allowed" in str(e) and "character" in str(e), "v3 %s: %s" % (what, e))
    c.close()
    x = raw.Session(root)
    for what, ptype, payload in (("MKDIR", raw.MKDIR, s("/x<y") + u32(0)),
                                 ("RENAME", raw.RENAME, s("/ok.txt") + s("/x>y"))):
        t, r = x.request(ptype, payload)
        code = r.u32() if t == STATUS else None
        text = r.string().decode(errors="replace") if t == STATUS else ""
        check(code == FAILURE and "not allowed" in text, "v3 %s: status %r %r" % (what, code, text))
    x.end()
    check(os.listdir(root) == ["ok.txt"], "names: made %r" % os.listdir(root))


# Version 6 attribute flags and bits.
A6_SIZE, A6_PERMISSIONS, A6_ACCESSTIME, A6_CREATETIME, A6_MODIFYTIME = 0x1, 0x4, 0x8, 0x10, 0x20
A6_ACL, A6_OWNERGROUP, A6_SUBSECOND, A6_BITS, A6_ALLOCATION = 0x40, 0x80, 0x100, 0x200, 0x400
A6_TEXT_HINT, A6_MIME, A6_LINK_COUNT, A6_UNTRANSLATED, A6_CTIME, A6_EXTENDED = \
    0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x80000000
BIT_SYSTEM, BIT_HIDDEN, BIT_COMPRESSED, BIT_SPARSE = 0x2, 0x4, 0x40, 0x80
DOS_HIDDEN, DOS_SYSTEM = 0x2, 0x4
SETSTAT6 = 9


def attrs6(flags, fields=b""):
    """A version 6 attribute record of a regular file."""
    return u32(flags) + b"\x01" + fields


def bits6(r):
    """The attribute bits and their valid mask of a version 6 ATTRS reply."""
    flags = r.u32()
    r.take(1)
    for flag, size in ((A6_SIZE, 8), (A6_ALLOCATION, 8), (A6_OWNERGROUP, None), (A6_PERMISSIONS, 4),
                       (A6_ACCESSTIME, 8), (A6_CREATETIME, 8), (A6_MODIFYTIME, 8), (A6_CTIME, 8), (A6_ACL, None)):
        if flags & flag:
            if size is None:
                r.string()
                if flag == A6_OWNERGROUP:
                    r.string()
            else:
                r.take(size)
                if flag in (A6_ACCESSTIME, A6_CREATETIME, A6_MODIFYTIME, A6_CTIME) and flags & A6_SUBSECOND:
                    r.take(4)
    if not flags & A6_BITS:
        return None, None
    return r.u32(), r.u32()


def dos_bits(path):
    """The DOS bits stored beside a file, None when none are."""
    try:
        b = os.getxattr(path, "user.kro.dosattrib", follow_symlinks=False)
    except OSError:
        return None
    return struct.unpack("<I", b[4:8])[0]


def created(work):
    root = os.path.join(work, "created")
    os.makedirs(root)
    # Version 3 (paramiko): ACMODTIME on a new file.
    c = Client(["--root", root])
    a = paramiko.SFTPAttributes()
    a.st_atime, a.st_mtime = 1000000000, 1200000000
    flags = paramiko.sftp.SFTP_FLAG_WRITE | paramiko.sftp.SFTP_FLAG_CREATE | paramiko.sftp.SFTP_FLAG_EXCL
    t, msg = c.sftp._request(paramiko.sftp.CMD_OPEN, "/v3.txt", flags, a)
    check(t == paramiko.sftp.CMD_HANDLE, "v3 create with times: reply %r" % t)
    c.sftp._request(paramiko.sftp.CMD_CLOSE, msg.get_binary())
    c.close()
    st = os.stat(os.path.join(root, "v3.txt"))
    check((int(st.st_atime), int(st.st_mtime)) == (1000000000, 1200000000),
          "v3 create with times: on disk %r %r" % (st.st_atime, st.st_mtime))
    # Version 6: access and modify times with subseconds, hidden and system.
    x = raw.Session(root, version=6)
    fields = (struct.pack(">qI", 1000000000, 250000000) + struct.pack(">qI", 1100000000, 500000000) +
              u32(BIT_HIDDEN | BIT_SYSTEM) + u32(BIT_HIDDEN | BIT_SYSTEM))
    payload = (s("/v6.txt") + u32(0x2 | 0x100) + u32(0) +
               attrs6(A6_ACCESSTIME | A6_MODIFYTIME | A6_SUBSECOND | A6_BITS, fields))
    h = x.handle(OPEN, payload)
    check(h is not None, "v6 create with times and bits: no handle")
    if h is not None:
        x.status(CLOSE, s(h))
    log = x.end()
    check("BasicAttrsNotSet" not in log, "v6 create: the final attributes were not set")
    p = os.path.join(root, "v6.txt")
    st = os.stat(p)
    check((st.st_atime_ns, st.st_mtime_ns) == (1000000000250000000, 1100000000500000000),
          "v6 create with times: on disk %r %r" % (st.st_atime_ns, st.st_mtime_ns))
    bits = dos_bits(p)
    check(bits is not None and bits & (DOS_HIDDEN | DOS_SYSTEM) == DOS_HIDDEN | DOS_SYSTEM,
          "v6 create: hidden and system bits on disk %r" % bits)


def sparse(work):
    places = [os.path.join(work, "sparse")]
    if os.path.isdir("/dev/shm") and os.statvfs("/dev/shm").f_bavail > 0:
        places.append(tempfile.mkdtemp(prefix="kro-sparse-", dir="/dev/shm"))
    try:
        for root in places:
            os.makedirs(root, exist_ok=True)
            with open(os.path.join(root, "holes"), "wb") as f:
                f.truncate(1 << 20)
            with open(os.path.join(root, "dense"), "wb") as f:
                f.write(b"d" * 8192)
            x = raw.Session(root, version=6)
            for name, want in (("holes", BIT_SPARSE), ("dense", 0)):
                t, r = x.request(STAT, s("/" + name) + u32(A6_BITS))
                got = bits6(r) if t == raw.ATTRS else (None, None)
                check(got[0] is not None and got[0] & BIT_SPARSE == want and got[1] & BIT_SPARSE,
                      "%s: %s reported with bits %r" % (root, name, got))
            # Making a file sparse is done where the volume keeps holes, in
            # SETSTAT and in an OPEN that creates the file.
            bits = attrs6(A6_BITS, u32(BIT_SPARSE) + u32(BIT_SPARSE))
            t, r = x.request(SETSTAT6, s("/dense") + bits)
            got = (r.u32(), r.string().decode(errors="replace")) if t == STATUS else t
            check(got == (0, "") or (isinstance(got, tuple) and got[0] == 0), "%s: SETSTAT sparse: %r" % (root, got))
            h = x.handle(OPEN, s("/new") + u32(0x2) + u32(0) + bits)
            check(h is not None, "%s: create sparse: no handle" % root)
            if h is not None:
                x.status(CLOSE, s(h))
            # No compression on these file systems: refused with the reason.
            t, r = x.request(SETSTAT6, s("/dense") + attrs6(A6_BITS, u32(BIT_COMPRESSED) + u32(BIT_COMPRESSED)))
            got = (r.u32(), r.string().decode(errors="replace")) if t == STATUS else t
            check(got == (FAILURE, "File compression is not supported on this volume."),
                  "%s: SETSTAT compressed: %r" % (root, got))
            log = x.end()
            check("SparseAttrNotSet" not in log, "%s: the new file was not made sparse" % root)
            check(os.path.exists(os.path.join(root, "new")), "%s: create sparse made no file" % root)
    finally:
        for root in places[1:]:
            shutil.rmtree(root, ignore_errors=True)


def made_links(work):
    root = os.path.join(work, "made-links")
    os.makedirs(os.path.join(root, "sub"))
    with open(os.path.join(root, "f1.bin"), "w") as f:
        f.write("f1")
    # paramiko: a link to nothing yet, and a relative text that climbs and
    # comes back, both kept as written; READLINK answers the text.
    c = Client(["--root", root])
    for name, text in (("later", "later.txt"), ("back", "sub/../f1.bin"), ("sub/up", "../f1.bin")):
        check(attempt(lambda: c.sftp.symlink(text, name)), "symlink %s -> %s refused" % (name, text))
        got = c.readlink(name)
        check(got == text, "readlink %s: %r, want %r" % (name, got, text))
        p = os.path.join(root, name)
        check(os.path.islink(p) and os.readlink(p) == text,
              "%s on disk: %r" % (name, os.readlink(p) if os.path.islink(p) else None))
    with c.sftp.open("back") as f:
        check(f.read() == b"f1", "read through back")
    # The dangling link's target comes later and is then reached.
    with c.sftp.open("later.txt", "w") as f:
        f.write("now")
    with c.sftp.open("later") as f:
        check(f.read() == b"now", "read through later")
    c.close()
    # OpenSSH's sftp: ln -s to a name that is not there yet.
    local = os.path.join(work, "made-links-local")
    os.makedirs(local)
    code, text = openssh_batch(["--root", root], ["ln -s sub/../nothing.bin ghost"], local)
    p = os.path.join(root, "ghost")
    check(code == 0 and os.path.islink(p) and os.readlink(p) == "sub/../nothing.bin",
          "OpenSSH ln -s to nothing: %s" % text.strip()[-300:])
    # A text that leads out of a mount is refused and makes nothing, also
    # where the mount is the whole tree.
    for args, link, text in ((["--mount", "/m=" + root], "/m/out", "../elsewhere"),
                             (["--root", root], "sub/out", "../../elsewhere")):
        c = Client(args)
        check(not attempt(lambda: c.sftp.symlink(text, link)), "a link out of the mount was made: %s" % link)
        c.close()
    for name in ("out", "sub/out"):
        check(not os.path.lexists(os.path.join(root, name)), "a link out of the mount is on disk: %s" % name)


def listings(work):
    root = os.path.join(work, "listings")
    os.makedirs(os.path.join(root, "d"))
    with open(os.path.join(root, "f1.bin"), "w") as f:
        f.write("f1")
    os.symlink("f1.bin", os.path.join(root, "lnk"))
    when = 1000000000  # 9 September 2001
    os.utime(root, (when, when))
    # OpenSSH's ls -la: "." carries the folder's own time, a link its own
    # mode and size.
    local = os.path.join(work, "listings-local")
    os.makedirs(local)
    code, text = openssh_batch(["--root", root], ["ls -la"], local)
    lines = {line.split()[-1]: line for line in text.splitlines() if line[:1] in "dl-" and len(line.split()) >= 9}
    dot = lines.get(".", "")
    check(code == 0 and "2001" in dot and "1970" not in dot, "ls -la: the line of .: %r" % dot)
    lnk = lines.get("lnk", "").split()
    check(lnk[:1] == ["lrwxrwxrwx"] and lnk[4:5] == ["6"], "ls -la: the line of lnk: %r" % lnk)
    c = Client(["--root", root])
    got = {a.filename: a for a in c.sftp.listdir_attr(".")}
    a = got.get("lnk")
    check(a is not None and a.st_mode == 0o120777 and a.st_size == 6,
          "listdir_attr lnk: %r" % ((None if a is None else (oct(a.st_mode or 0), a.st_size)),))
    a = c.sftp.lstat("lnk")
    check(a.st_mode == 0o120777 and a.st_size == 6, "lstat lnk: %s %r" % (oct(a.st_mode or 0), a.st_size))
    c.close()
    # An upload-only folder refuses to be listed: permission denied.
    c = Client(["--mount", "/=%s:ReadWriteDeleteNew" % root])
    try:
        c.sftp.listdir("/")
        fail("an upload-only folder was listed")
    except PermissionError:
        pass
    except IOError as e:
        fail("listing an upload-only folder: %r" % e)
    c.close()
    code, text = openssh_batch(["--mount", "/=%s:ReadWriteDeleteNew" % root], ["ls"], local)
    check("Permission denied" in text, "OpenSSH ls of an upload-only folder: %s" % text.strip()[-200:])


def main():
    raw.signal.alarm(240)
    work = tempfile.mkdtemp(prefix="kro-linux-user-")
    try:
        for part in (links, modes, grants, offsets, long_paths, readlinks, names, created, sparse, made_links, listings):
            start = time.monotonic()
            try:
                part(work)
            except (EOFError, TimeoutError, OSError, subprocess.TimeoutExpired) as e:
                fail("%s: %r" % (part.__name__, e))
            print("%s: %.1f s" % (part.__name__, time.monotonic() - start), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if raw.FAILURES:
        print("%d failures" % len(raw.FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

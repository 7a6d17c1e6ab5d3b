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
- names: every name Linux allows is made as itself ("?", "*", "|", '"',
  "<", ">", "\\", control characters, dots, colons: version 6 OPEN,
  paramiko's create, mkdir and rename, raw MKDIR and RENAME), and such
  files made on the server's side are listed and read; a name holding an
  image of the range that carries the characters Windows forbids is
  refused as an invalid file name, and left out of a listing with names
  whose bytes are not UTF-8, one log record for each listing that left
  any out;
- into itself: a folder renamed into its own subfolder is refused as a
  failure whose text says so (paramiko, raw version 3 and 6 RENAME), and
  stays where it was;
- posix: files and folders show their real permission bits and owner
  (paramiko's stat and listing, OpenSSH's ls -l and ls -n, a version 6
  STAT's owner and group names), and chmod, put -p, get -p, lftp's mirror -R
  and version 6 attribute bits change them on disk, within the mount's
  rights; through sshfs: a 0750 script runs, install -m and cp -a keep
  modes, and a file opened twice (cmp) reads, while a settings file that
  asks for exclusive opens keeps them.
- owners: SETSTAT times near 1970 (1, 3600, 86400 and 0) are applied; a
  file without its owner's write bit is removed and replaced (posix-rename)
  as its folder allows; chown by number to the session's own ids, and as
  the superuser to anyone's; a version 6 ACL that grants EVERYONE@ read and
  write keeps the owner's access, the ACL a version 6 STAT answers applies
  back with the mode unchanged, and one with a deny entry is refused with a
  text that says so; as the user nobody, a folder it may not
  write keeps its files and a chown to another user or group is "permission
  denied";
- created: an OPEN that creates a file gives it the times and the hidden
  and system bits it carries (paramiko's version 3 OPEN with ACMODTIME, a
  version 6 OPEN with ACCESSTIME, MODIFYTIME and BITS);
- made links: symbolic links to targets not there yet, and relative texts
  kept as the client wrote them (paramiko, OpenSSH's ln -s), READLINK of
  them; a text that leads out of a mount is refused, also one that passes
  through a link and then climbs (d/s/../../x with d/s -> ., chains of
  them, a name turned into a link after the text was made; the table of
  climbing_links.py): nothing on the disk resolves outside; a link renamed
  or hard-linked into a shallower folder where its text would climb out is
  refused (paramiko, OpenSSH's rename and ln, a logged raw RENAME), deeper
  down it moves;
- links to the mount's own root: refused where the link's path spells the
  root, made where only the disk leads there (through a link to ".", a
  "." or ".." link renamed or hard-linked up), and followed beneath it;
- hard links: a hard link by relative paths finds its existing file from
  the session's start folder (paramiko's hardlink@openssh.com, a version 6
  LINK, OpenSSH's ln), while a symbolic link's relative text stays
  relative to its own folder;
- lookups: a name that is not there, with the characters Windows forbids
  or an image of them, is not there for STAT, LSTAT, REMOVE, RMDIR,
  OPENDIR, READLINK, a version 6 REALPATH that must stat and opens that do
  not create (no such file);
- listings: "." and ".." show what a STAT of their folders shows (mode,
  owner and group names, times; at a mount's root ".." is that root), a
  symbolic link its own mode and size (OpenSSH's ls -la, paramiko); mount points
  the times, mode and owner of their mounts' folders; an upload-only
  folder refuses to be listed with "permission denied";
- sparse: files with holes are reported sparse where the file system keeps
  holes (the temporary folder and tmpfs), SETSTAT and OPEN make a file
  sparse there, and compression stays refused where the file system has
  none;
- folder replace: posix-rename of a folder onto an empty folder replaces
  it, onto a full one, a file onto a folder and a folder onto a file
  fail, and a plain RENAME replaces nothing, side by side with OpenSSH's
  sftp-server; a version 6 RENAME with OVERWRITE answers "directory not
  empty", "file is a directory" and "not a directory" for them;
- listing entries: every entry of a listing is what an LSTAT of its name
  gives, byte for byte, in versions 3 to 6 (a folder's size and links, a
  hard link's count, a symbolic link's own), and OpenSSH's ls -l shows them;
- volume counts: OpenSSH's df -i shows the volume's own file counts, as
  over OpenSSH's sftp-server;
- readlink out: READLINK of a link that leads out of the mount is no such
  file (version 3) or no such path (version 6) and tells nothing of where
  it leads.

Exit code 1 on any failure; every wait is bounded.
"""

import grp
import os
import pwd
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
from hostile_sftp import open3, check, fail  # noqa: E402
from sftp_frames import (OPEN, READ, WRITE, CLOSE, STAT, REALPATH, EXTENDED, STATUS, FAILURE,  # noqa: E402
                         NO_SUCH_FILE, RD, WR, TRUNC, LSTAT, OPENDIR, REMOVE, RMDIR, READLINK, LINK, OK, ATTRS, MKDIR,
                         RENAME, SETSTAT, SYMLINK, INVALID_FILENAME, DIR_NOT_EMPTY, NO_SUCH_PATH, NOT_A_DIRECTORY,
                         FILE_IS_A_DIRECTORY, A6_SIZE, A6_PERMISSIONS, A6_ACCESSTIME, A6_CREATETIME, A6_MODIFYTIME,
                         A6_ACL, A6_OWNERGROUP, A6_SUBSECOND, A6_BITS, A6_ALLOCATION, A6_CTIME, BIT_SYSTEM, BIT_HIDDEN,
                         BIT_COMPRESSED, BIT_SPARSE, READDIR, NAME, DATA, s, u32, u64, names_of)
from paramiko_client import Pipe  # noqa: E402
import climbing_links as climbing  # noqa: E402

import paramiko  # noqa: E402

# kro-host's path, from the command line (set by main).
HOST = None


def umask022():
    os.umask(0o022)


class Client:
    """paramiko's SFTP client on one kro-host session over a socket pair;
    with home, the session runs as the user nobody (65534, no supplementary
    groups) with that home folder."""

    def __init__(self, args, home=None):
        mine, theirs = socket.socketpair()
        prefix, env = [], None
        if home:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            env = dict(os.environ, HOME=home, XDG_STATE_HOME=home)
            env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen(prefix + [HOST] + args + ["sftp"], stdin=theirs, stdout=theirs,
                                     stderr=subprocess.DEVNULL, preexec_fn=umask022, env=env)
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


def refused_as(error, fn, what):
    """Checks that the call fails with error (an IOError of one kind)."""
    try:
        fn()
        fail("%s succeeded" % what)
    except error:
        pass
    except IOError as e:
        fail("%s: %r" % (what, e))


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
    point = fuse_mount(work, ["--root", root], "readlink")
    if not point:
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
        fuse_unmount(point)


# Names Linux allows that Windows forbids: made, listed and read as
# themselves.
SERVED_NAMES = ("new?.txt", "a*b", "pipe|name", "quote\"d", "lt<", "gt>", "back\\slash", "c\x01d", "....",
                "a:b:c", "x::$DATA", "C:")
# Names holding an image of the private-use range that carries the
# characters Windows forbids across the layer that speaks Windows paths: a
# local mount refuses them, never takes them for another name.
IMAGE_NAMES = ("img\uf05c", "\uf03a", "q\uf03f")


def listing_of(x, path):
    """The names of a folder's listing through a raw session."""
    h = x.handle(OPENDIR, s(path))
    listed = []
    while h is not None:
        t, r = x.request(READDIR, s(h))
        if t != NAME:
            x.status(CLOSE, s(h))
            break
        listed += names_of(r.data[r.pos:])
    return listed


def names(work):
    root = os.path.join(work, "names")
    os.makedirs(root)
    # Made through the server as themselves: version 6 OPEN, version 3
    # through paramiko (create, mkdir, rename) and raw MKDIR and RENAME.
    x = raw.Session(root, version=6)
    for name in SERVED_NAMES:
        h = x.handle(OPEN, raw.open6("/" + name, 0x2, 0))  # WRITE_DATA, CREATE_NEW
        check(h is not None and x.status(WRITE, s(h) + u64(0) + s(name)) == 0 and x.status(CLOSE, s(h)) == 0,
              "v6 create %r failed" % name)
    for name in IMAGE_NAMES:
        got = x.status(OPEN, raw.open6("/" + name, 0x2, 0))
        check(got == INVALID_FILENAME, "v6 create %r: %r" % (name, got))
    log = x.end()
    # Each refusal is logged with the name the client sent, never with the
    # name its images stand for (another file's).
    for name in IMAGE_NAMES:
        standing = "".join(chr(ord(c) - 0xF000) if 0xF000 < ord(c) < 0xF080 else c for c in name)
        check(("path=/%s;" % name) in log, "the refusal of %r is not logged with its name" % name)
        check(("path=/%s;" % standing) not in log and ("path=/%s;" % standing.replace("\\", "\\\\")) not in log,
              "the refusal of %r is logged as %r" % (name, standing))
    for name in SERVED_NAMES:
        try:
            with open(os.path.join(root, name)) as f:
                check(f.read() == name, "v6 create %r: wrong content" % name)
        except OSError as e:
            fail("v6 create %r: %s" % (name, e))
    made = set(SERVED_NAMES)
    with open(os.path.join(root, "ok.txt"), "w") as f:
        f.write("ok")
    c = Client(["--root", root])
    for what, fn, name in (("create v3?.txt", lambda: c.sftp.open("v3?.txt", "w").close(), "v3?.txt"),
                           ("mkdir d*r", lambda: c.sftp.mkdir("d*r"), "d*r"),
                           ("mkdir ctl", lambda: c.sftp.mkdir("c\x02d"), "c\x02d"),
                           ("rename to q|r", lambda: c.sftp.rename("ok.txt", "q|r"), "q|r"),
                           ("rename back", lambda: c.sftp.rename("q|r", "ok.txt"), "ok.txt")):
        try:
            fn()
            made.add(name)
        except IOError as e:
            fail("v3 %s: %s" % (what, e))
    for name in IMAGE_NAMES:
        refused_as(IOError, lambda: c.sftp.mkdir(name), "v3 mkdir %r" % name)
    c.close()
    made.discard("q|r")
    x = raw.Session(root)
    for what, ptype, payload, name in (("MKDIR", MKDIR, s("/x<y") + u32(0), "x<y"),
                                       ("RENAME", RENAME, s("/v3?.txt") + s("/x>y"), "x>y")):
        check(x.status(ptype, payload) == OK, "v3 %s of %r failed" % (what, name))
        made.add(name)
    x.end()
    made.discard("v3?.txt")
    check(sorted(os.listdir(root)) == sorted(made | {"ok.txt"}), "names: made %r" % sorted(os.listdir(root)))
    # Files a user made on the server's side: such names are listed and
    # read; names whose bytes are not UTF-8 and names holding an image are
    # left out, with one log record for each listing that left any out
    # (many names: the listing takes several replies).
    shown = ("x\\y", "...", "q?")
    for name in shown:
        with open(os.path.join(root, name), "w") as f:
            f.write("odd " + name)
    for name in [b"bad\xff%03d" % i for i in range(150)] + [n.encode() for n in IMAGE_NAMES]:
        with open(os.path.join(root.encode(), name), "w") as f:
            f.write("hidden")
    os.makedirs(os.path.join(root, "clean"))
    x = raw.Session(root)
    listed = listing_of(x, "/")
    again = listing_of(x, "/")
    listing_of(x, "/clean")
    for name in shown:
        h = x.handle(OPEN, open3(name))
        t, r = x.request(READ, s(h) + u64(0) + u32(100)) if h else (None, None)
        check(t == DATA and r.string() == ("odd " + name).encode(), "names: %r cannot be read" % name)
    log = x.end()
    want = sorted(n.encode() for n in made | set(shown) | {"ok.txt", "clean"})
    got = sorted(n for n in listed if n not in (b".", b".."))
    check(got == want, "names: listed %r, not %r" % (got, want))
    check(sorted(again) == sorted(listed), "names: a second listing differs")
    records = [line for line in log.splitlines() if "left out of the listing" in line]
    check(len(records) == 2, "names: %d log records of left-out names for two listings that left some out: %r"
          % (len(records), records[:4]))


def into_itself(work):
    root = os.path.join(work, "into")
    os.makedirs(os.path.join(root, "d", "sub"))
    c = Client(["--root", root])
    try:
        c.sftp.rename("d", "d/sub/d")
        fail("into itself: a folder was moved into its own subfolder")
    except IOError as e:
        check("cannot be moved into itself" in str(e), "into itself: paramiko's rename: %s" % e)
    c.close()
    for version in (3, 6):
        x = raw.Session(root, version=version)
        t, r = x.request(RENAME, s("/d") + s("/d/sub/x") + (u32(0) if version == 6 else b""))
        code = r.u32() if t == STATUS else None
        text = r.string().decode(errors="replace") if t == STATUS else ""
        check(code == FAILURE and "cannot be moved into itself" in text,
              "into itself: v%d RENAME: status %r %r" % (version, code, text))
        x.end()
    check(sorted(os.listdir(root)) == ["d"] and os.listdir(os.path.join(root, "d")) == ["sub"],
          "into itself: the folder moved")


# The DOS bits of a file's extended attribute.
DOS_HIDDEN, DOS_SYSTEM = 0x2, 0x4


def attrs6(flags, fields=b""):
    """A version 6 attribute record of a regular file."""
    return u32(flags) + b"\x01" + fields


def fields6(r):
    """Reads a version 6 ATTRS reply up to and with its ACL: its flags and
    the ACL's bytes (None when there is none)."""
    flags = r.u32()
    r.take(1)
    acl = None
    for flag, size in ((A6_SIZE, 8), (A6_ALLOCATION, 8), (A6_OWNERGROUP, None), (A6_PERMISSIONS, 4),
                       (A6_ACCESSTIME, 8), (A6_CREATETIME, 8), (A6_MODIFYTIME, 8), (A6_CTIME, 8), (A6_ACL, None)):
        if flags & flag:
            if size is None:
                value = r.string()
                if flag == A6_OWNERGROUP:
                    r.string()
                else:
                    acl = value
            else:
                r.take(size)
                if flag in (A6_ACCESSTIME, A6_CREATETIME, A6_MODIFYTIME, A6_CTIME) and flags & A6_SUBSECOND:
                    r.take(4)
    return flags, acl


def bits6(r):
    """The attribute bits and their valid mask of a version 6 ATTRS reply."""
    flags, _ = fields6(r)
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
                got = bits6(r) if t == ATTRS else (None, None)
                check(got[0] is not None and got[0] & BIT_SPARSE == want and got[1] & BIT_SPARSE,
                      "%s: %s reported with bits %r" % (root, name, got))
            # Making a file sparse is done where the volume keeps holes, in
            # SETSTAT and in an OPEN that creates the file.
            bits = attrs6(A6_BITS, u32(BIT_SPARSE) + u32(BIT_SPARSE))
            t, r = x.request(SETSTAT, s("/dense") + bits)
            got = (r.u32(), r.string().decode(errors="replace")) if t == STATUS else t
            check(got == (0, "") or (isinstance(got, tuple) and got[0] == 0), "%s: SETSTAT sparse: %r" % (root, got))
            h = x.handle(OPEN, s("/new") + u32(0x2) + u32(0) + bits)
            check(h is not None, "%s: create sparse: no handle" % root)
            if h is not None:
                x.status(CLOSE, s(h))
            # No compression on these file systems: refused with the reason.
            t, r = x.request(SETSTAT, s("/dense") + attrs6(A6_BITS, u32(BIT_COMPRESSED) + u32(BIT_COMPRESSED)))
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
    # paramiko: a link to nothing yet, and relative texts that climb as
    # their first steps, kept as written; READLINK answers the text.
    c = Client(["--root", root])
    for name, text in (("later", "later.txt"), ("sub/up", "../f1.bin"), ("sub/dot-up", "./../f1.bin")):
        check(attempt(lambda: c.sftp.symlink(text, name)), "symlink %s -> %s refused" % (name, text))
        got = c.readlink(name)
        check(got == text, "readlink %s: %r, want %r" % (name, got, text))
        p = os.path.join(root, name)
        check(os.path.islink(p) and os.readlink(p) == text,
              "%s on disk: %r" % (name, os.readlink(p) if os.path.islink(p) else None))
    with c.sftp.open("sub/up") as f:
        check(f.read() == b"f1", "read through sub/up")
    # The dangling link's target comes later and is then reached.
    with c.sftp.open("later.txt", "w") as f:
        f.write("now")
    with c.sftp.open("later") as f:
        check(f.read() == b"now", "read through later")
    c.close()
    # Each link made is logged once, as made, up to the session's end: with
    # a relative text and with an absolute one.
    x = raw.Session(root)
    for target, link in (("f1.bin", "/rel"), ("../f1.bin", "/sub/rel-up"), ("/f1.bin", "/abs")):
        check(x.status(SYMLINK, s(target) + s(link)) == OK, "SYMLINK %s -> %s refused" % (link, target))
    log = x.end()
    made = [line for line in log.splitlines() if "code=34000;" in line]
    check(len(made) == 3 and "code=34200;" not in log,
          "three links made: %d success records, failures %r" %
          (len(made), [line for line in log.splitlines() if "code=34200;" in line]))
    # OpenSSH's sftp: ln -s to a name that is not there yet.
    local = os.path.join(work, "made-links-local")
    os.makedirs(local)
    code, text = openssh_batch(["--root", root], ["ln -s ../nothing.bin sub/ghost"], local)
    p = os.path.join(root, "sub", "ghost")
    check(code == 0 and os.path.islink(p) and os.readlink(p) == "../nothing.bin",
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
    climbing_texts(work, root, local)
    moved_links(work, root, local)


def climbing_texts(work, root, local):
    """Each text of the table CLIMBING (climbing_links.py), and one through
    OpenSSH's ln -s, is refused, or stands as asked and resolves beneath
    the root, also after every name that was going to be a link is one."""
    root = os.path.realpath(root)
    c = Client(["--root", root])
    for folder in climbing.FOLDERS:
        c.sftp.mkdir(folder)
    link, text = climbing.THROUGH
    check(attempt(lambda: c.sftp.symlink(text, link)), "symlink %s -> %s refused" % (link, text))
    for name, text in climbing.CLIMBING:
        if text is None:
            c.sftp.rmdir(name)
            check(attempt(lambda: c.sftp.symlink(".", name)), "symlink %s -> . refused" % name)
            continue
        made = attempt(lambda: c.sftp.symlink(text, name))
        wrong = climbing.row_wrong(root, name, text, made)
        check(wrong is None, "symlink %s -> %s: refused, or made as asked and beneath the root%s"
              % (name, text, ": " + wrong if wrong else ""))
    c.close()
    code, out = openssh_batch(["--root", root], ["ln -s d/s/../../x via-openssh"], local)
    check(code != 0 or os.path.islink(os.path.join(root, "via-openssh")), "OpenSSH ln -s: told done, nothing made")
    texts = climbing.texts_made() + ["via-openssh"]
    out_of = climbing.leading_out(root, texts)
    print("climbing texts: %d of %d made leading out" % (len(out_of), len(texts)))
    check(not out_of, "links on the disk that lead out of the root: %s" % ", ".join(out_of))


def moved_links(work, root, local):
    """A link renamed or hard-linked into a shallower folder keeps its text:
    judged from the new folder, one that would lead out is refused (paramiko
    rename and posix-rename, hardlink@openssh.com, OpenSSH's rename and ln,
    a raw RENAME whose refusal is logged) and stays where it was; deeper
    down it moves."""
    root = os.path.realpath(root)
    os.makedirs(os.path.join(root, "a", "b", "c"))
    c = Client(["--root", root])
    check(attempt(lambda: c.sftp.symlink("../../f1.bin", "a/b/L1")), "symlink a/b/L1 -> ../../f1.bin refused")
    hard = lambda old, new: c.sftp._request(paramiko.sftp.CMD_EXTENDED, "hardlink@openssh.com", old, new)
    for what, call, new in (("rename", c.sftp.rename, "L1"), ("posix-rename", c.sftp.posix_rename, "a/L1"),
                            ("hardlink", hard, "L1h")):
        check(not attempt(lambda: call("a/b/L1", new)), "%s a/b/L1 %s: a link out of the mount" % (what, new))
    check(attempt(lambda: c.sftp.rename("a/b/L1", "a/b/c/L1")), "rename a/b/L1 a/b/c/L1 (deeper) refused")
    check(attempt(lambda: c.sftp.rename("a/b/c/L1", "a/b/L1")), "rename a/b/c/L1 a/b/L1 refused")
    c.close()
    for command, new in (("rename a/b/L1 L1o", "L1o"), ("ln a/b/L1 L1ho", "L1ho")):
        code, out = openssh_batch(["--root", root], [command], local)
        check(code != 0, "OpenSSH %s: told done: %s" % (command, out.strip()[-300:]))
    x = raw.Session(root)
    check(x.status(RENAME, s("/a/b/L1") + s("/L1r")) != OK, "raw RENAME /a/b/L1 /L1r: a link out of the mount")
    log = x.end()
    check(any("code=32200;" in line and "L1r" in line for line in log.splitlines()),
          "the refused RENAME is not logged: %r" % log[-500:])
    for new in ("L1", "a/L1", "L1h", "L1o", "L1ho", "L1r", "a/b/c/L1"):
        check(not os.path.lexists(os.path.join(root, new)), "%s stands on the disk" % new)
    p = os.path.join(root, "a", "b", "L1")
    check(os.path.islink(p) and os.readlink(p) == "../../f1.bin" and climbing.below(root, p), "a/b/L1 did not stay")


def root_links(work):
    """Links to the mount's own root: refused where the link's path spells
    the root (up -> .. at the top, self -> . there, top -> ../.. two down),
    made where only the disk leads there (a folder reached through a link
    to ".", a "." or ".." link renamed or hard-linked into a shallower
    folder); each made one leads to the root and is followed beneath it."""
    root = os.path.realpath(os.path.join(work, "root-links"))
    os.makedirs(root)
    with open(os.path.join(root, "f"), "w") as f:
        f.write("ROOT\n")
    x = raw.Session(root)
    for folder in ("d1", "d1/d2"):
        check(x.status(MKDIR, s(folder) + u32(0)) == OK, "MKDIR %s" % folder)
    for text, link in ((".", "d1/dot"), ("..", "d1/d2/up"), ("..", "d1/d2/up2"), (".", "d1/self")):
        check(x.status(SYMLINK, s(text) + s(link)) == OK, "SYMLINK %s -> %s" % (link, text))
    for text, link in (("..", "d1/up3"), (".", "self2"), ("../..", "d1/d2/top")):
        check(x.status(SYMLINK, s(text) + s(link)) == 3 and not os.path.lexists(os.path.join(root, link)),
              "SYMLINK %s -> %s, which names the root: refused (permission denied), nothing made" % (link, text))
    made = {
        "d1/L": x.status(SYMLINK, s("..") + s("d1/dot/L")),
        "d1/up": x.status(RENAME, s("d1/d2/up") + s("d1/up")),
        "d1/uph": x.status(EXTENDED, s("hardlink@openssh.com") + s("d1/d2/up2") + s("d1/uph")),
        "self": x.status(RENAME, s("d1/self") + s("self")),
    }
    for link, code in made.items():
        p = os.path.join(root, link)
        check(code == OK and os.path.islink(p) and os.path.realpath(p) == root,
              "%s: made, leading to the root (%r)" % (link, code))
        h = x.handle(OPEN, open3(link + "/f"))
        got = None
        if h is not None:
            t, r = x.request(READ, s(h) + u64(0) + u32(64))
            got = r.string() if t == DATA else None
            x.status(CLOSE, s(h))
        check(got == b"ROOT\n", "%s/f: the root's f (%r)" % (link, got))
    x.end()


def hard_links(work):
    root = os.path.join(work, "hard-links")
    os.makedirs(os.path.join(root, "d"))
    with open(os.path.join(root, "d", "a"), "w") as f:
        f.write("a")
    # paramiko's raw hardlink@openssh.com and a version 6 LINK, both with
    # paths relative to the start folder; a symbolic link beside them.
    c = Client(["--root", root])
    check(attempt(lambda: c.sftp._request(paramiko.sftp.CMD_EXTENDED, "hardlink@openssh.com", "d/a", "d/b")),
          "hardlink@openssh.com d/a d/b refused")
    c.close()
    x = raw.Session(root, version=6)
    for what, new, existing, symbolic in (("hard d/c -> d/a", "d/c", "d/a", 0), ("symbolic d/s -> a", "d/s", "a", 1)):
        got = x.status(LINK, s(new) + s(existing) + bytes([symbolic]))
        check(got == OK, "v6 LINK %s: %r" % (what, got))
    x.end()
    # OpenSSH's sftp: ln in a subfolder.
    local = os.path.join(work, "hard-links-local")
    os.makedirs(local)
    code, text = openssh_batch(["--root", root], ["cd d", "ln a e"], local)
    check(code == 0, "OpenSSH ln in a subfolder: %s" % text.strip()[-300:])
    ino = os.stat(os.path.join(root, "d", "a")).st_ino
    for name in ("b", "c", "e"):
        p = os.path.join(root, "d", name)
        check(os.path.exists(p) and not os.path.islink(p) and os.stat(p).st_ino == ino,
              "d/%s is not a hard link of d/a" % name)
    p = os.path.join(root, "d", "s")
    check(os.path.islink(p) and os.readlink(p) == "a" and open(p).read() == "a",
          "symbolic link d/s: %r" % (os.readlink(p) if os.path.islink(p) else None))
    check(not os.path.lexists(os.path.join(root, "d", "d")), "something was made in d/d")


def lookups(work):
    root = os.path.join(work, "lookups")
    os.makedirs(root)
    with open(os.path.join(root, "ok.txt"), "w") as f:
        f.write("ok")
    names = ("a*b", "q?", "quote\"d", "lt<", "c\x01d", "x|y/f")
    x = raw.Session(root)
    for name in names:
        for what, ptype, payload in (("STAT", STAT, s(name)), ("LSTAT", LSTAT, s(name)),
                                     ("REMOVE", REMOVE, s(name)), ("RMDIR", RMDIR, s(name)),
                                     ("OPENDIR", OPENDIR, s(name)), ("READLINK", READLINK, s(name)),
                                     ("OPEN to read", OPEN, open3(name)),
                                     ("OPEN to write", OPEN, open3(name, WR | TRUNC))):
            got = x.status(ptype, payload)
            check(got == NO_SUCH_FILE, "v3 %s %r: %r" % (what, name, got))
    x.end()
    x = raw.Session(root, version=6)
    for name in names + IMAGE_NAMES:
        for what, ptype, payload in (("STAT", STAT, s(name) + u32(0x4)),
                                     ("REALPATH that must stat", REALPATH, s(name) + b"\x03"),
                                     ("OPEN of an existing file", OPEN, raw.open6(name, 0x1, 0x2))):
            got = x.status(ptype, payload)
            check(got in (NO_SUCH_FILE, NO_SUCH_PATH) if "/" in name else got == NO_SUCH_FILE,
                  "v6 %s %r: %r" % (what, name, got))
    x.end()
    # rm -f of a pattern that matched nothing, as sshfs sends it: a LSTAT
    # that finds nothing, then no removal.
    c = Client(["--root", root])
    refused_as(FileNotFoundError, lambda: c.sftp.lstat("*.o"), "lstat of *.o")
    c.close()
    check(os.listdir(root) == ["ok.txt"], "lookups: made %r" % os.listdir(root))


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
    # Mount points show the times, mode and owner of the folder they stand
    # for: below the virtual root, and in place of a folder of the same name.
    other = os.path.join(work, "listings-other")
    os.makedirs(other)
    os.chmod(other, 0o750)
    os.utime(other, (when + 86400, when + 86400))
    expected = {"top": (root, when), "other": (other, when + 86400)}
    c = Client(["--mount", "/top=%s" % root, "--mount", "/other=%s" % other])
    got = {a.filename: a for a in c.sftp.listdir_attr("/")}
    c.close()
    for name, (path, mtime) in expected.items():
        a = got.get(name)
        st = os.stat(path)
        check(a is not None and a.st_mtime == mtime and a.st_mode == st.st_mode and a.st_uid == st.st_uid,
              "mount point %s in /: %r" % (name, (None if a is None else (a.st_mtime, oct(a.st_mode or 0), a.st_uid))))
    c = Client(["--root", root, "--mount", "/d=%s" % other])
    a = {a.filename: a for a in c.sftp.listdir_attr("/")}.get("d")
    c.close()
    check(a is not None and a.st_mtime == when + 86400 and a.st_mode == 0o40750,
          "mount point over a folder: %r" % ((None if a is None else (a.st_mtime, oct(a.st_mode or 0))),))
    code, text = openssh_batch(["--mount", "/top=%s" % root, "--mount", "/other=%s" % other], ["ls -l /"], local)
    lines = {line.split()[-1]: line for line in text.splitlines() if line[:1] == "d" and len(line.split()) >= 9}
    check(code == 0 and all("1970" not in lines.get(n, "1970") for n in ("top", "other")),
          "OpenSSH ls -l /: %s" % text.strip()[-300:])
    # An upload-only folder refuses to be listed: permission denied.
    c = Client(["--mount", "/=%s:ReadWriteDeleteNew" % root])
    refused_as(PermissionError, lambda: c.sftp.listdir("/"), "listing an upload-only folder")
    c.close()
    code, text = openssh_batch(["--mount", "/=%s:ReadWriteDeleteNew" % root], ["ls"], local)
    check("Permission denied" in text, "OpenSSH ls of an upload-only folder: %s" % text.strip()[-200:])
    dots(work, root, local, when)


def dot_entries(c, path):
    """The "." and ".." of a listing through paramiko, which its own
    listdir_attr leaves out: {name: SFTPAttributes}."""
    t, msg = c.sftp._request(paramiko.sftp.CMD_OPENDIR, path)
    handle = msg.get_binary()
    got = {}
    try:
        while True:
            t, msg = c.sftp._request(paramiko.sftp.CMD_READDIR, handle)
            for _ in range(msg.get_int()):
                name, longname = msg.get_text(), msg.get_text()
                attr = paramiko.SFTPAttributes._from_msg(msg, name, longname)
                if name in (".", ".."):
                    got[name] = attr
    except EOFError:
        pass
    c.sftp._request(paramiko.sftp.CMD_CLOSE, handle)
    return got


def dots(work, root, local, when):
    # "." and ".." show what a STAT of their folders shows: a 0700 folder
    # is drwx------ with its owner and group, in OpenSSH's ls -la and
    # through paramiko; at a mount's root ".." is that root itself.
    priv = os.path.join(root, "priv")
    os.makedirs(os.path.join(priv, "inner"))
    os.chmod(priv, 0o700)
    os.utime(os.path.join(priv, "inner"), (when + 3 * 86400, when + 3 * 86400))
    os.utime(priv, (when + 2 * 86400, when + 2 * 86400))
    st = os.stat(priv)
    owner, group = id_name(st.st_uid, pwd.getpwuid), id_name(st.st_gid, grp.getgrgid)
    for listed, dot_mode, dotdot_mode in (("priv", "drwx------", stat.filemode(os.stat(root).st_mode)),
                                          ("priv/inner", stat.filemode(os.stat(os.path.join(priv, "inner")).st_mode),
                                           "drwx------")):
        code, text = openssh_batch(["--root", root], ["ls -la " + listed], local)
        lines = {line.split()[-1].rsplit("/", 1)[-1]: line.split() for line in text.splitlines()
                 if line[:1] == "d" and len(line.split()) >= 9}
        for name, mode in ((".", dot_mode), ("..", dotdot_mode)):
            f = lines.get(name, [])
            check(code == 0 and f[:1] == [mode] and f[2:4] == [owner, group] and "1970" not in f,
                  "OpenSSH ls -la %s: the line of %s: %r" % (listed, name, f))
    for args, path, dot_path, dotdot_path in ((["--root", root], "priv/inner", "priv/inner", "priv"),
                                              (["--root", root], "priv", "priv", "."),
                                              (["--mount", "/m=%s" % priv], "/m", "/m", "/m")):
        c = Client(args)
        got = dot_entries(c, path)
        for name, of in ((".", dot_path), ("..", dotdot_path)):
            a, want = got.get(name), c.sftp.stat(of)
            # (not the access time: the listing itself may move it)
            seen = None if a is None else (oct(a.st_mode or 0), a.st_uid, a.st_gid, a.st_mtime)
            shown = (oct(want.st_mode), want.st_uid, want.st_gid, want.st_mtime)
            check(seen == shown, "%s of %s %s: %r, a STAT of %s shows %r" % (name, args[-1], path, seen, of, shown))
            check(a is not None and (" %s " % owner) in a.longname and (" %s " % group) in a.longname,
                  "%s of %s %s: long name %r" % (name, args[-1], path, None if a is None else a.longname))
        c.close()


def id_name(ident, db):
    try:
        return db(ident)[0]
    except KeyError:
        return str(ident)


def v6_stat(x, path):
    """A version 6 STAT asking for owner, group and permissions: (owner,
    group, permissions), or the status code when refused."""
    t, r = x.request(STAT, s(path) + u32(0x80 | 0x4))
    if t == STATUS:
        return r.u32()
    flags = r.u32()
    r.take(1)  # type
    if flags & 0x1:
        r.take(8)
    if flags & 0x400:
        r.take(8)
    owner = group = None
    if flags & 0x80:
        owner = r.string().decode()
        group = r.string().decode()
    perm = r.u32() if flags & 0x4 else None
    return owner, group, perm


def v6_setstat(x, path, perm=None, bits=None):
    """A version 6 SETSTAT of permissions and the read-only bit (bits:
    True sets it, False clears it); the status code."""
    flags, body = 0, b""
    if perm is not None:
        flags |= 0x4
        body += u32(perm)
    if bits is not None:
        flags |= 0x200
        body += u32(1 if bits else 0) + u32(1)
    return x.status(9, s(path) + u32(flags) + bytes([5]) + body)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def posix(work):
    root = os.path.join(work, "posix")
    local = os.path.join(work, "posix-local")
    os.makedirs(root)
    os.makedirs(local)
    # name: mode; folders end in "/".
    made = {"run.sh": 0o750, "secret": 0o600, "setid": 0o4755, "d/": 0o705, "sticky/": 0o1777,
            "chmod-me": 0o644, "ro-bit": 0o644, "both": 0o644, "untouched": 0o640}
    for name, mode in made.items():
        p = os.path.join(root, name.rstrip("/"))
        if name.endswith("/"):
            os.mkdir(p)
        else:
            with open(p, "w") as f:
                f.write("#!/bin/sh\necho ran\n")
        os.chmod(p, mode)
    # Owners other than the session's, where the tests may make them: one
    # with names, one whose ids have none.
    owners = {}
    if os.geteuid() == 0:
        for name, ids in (("nobodys", (65534, 65534)), ("numbered", (54321, 54320))):
            p = os.path.join(root, name)
            with open(p, "w") as f:
                f.write("x")
            os.chown(p, *ids)
            owners[name] = ids
    names = [n.rstrip("/") for n in made] + list(owners)

    # Attributes: paramiko's stat and listing carry the mode as stat gives
    # it (type bits and 07777) and the numeric owner and group.
    c = Client(["--root", root])
    listed = {a.filename: a for a in c.sftp.listdir_attr(".")}
    for name in names:
        disk = os.stat(os.path.join(root, name))
        for how, a in (("stat", c.sftp.stat(name)), ("listing", listed.get(name))):
            got = None if a is None else (a.st_mode, a.st_uid, a.st_gid)
            check(got == (disk.st_mode, disk.st_uid, disk.st_gid),
                  "posix %s %s: %r, want %r" % (how, name, got, (disk.st_mode, disk.st_uid, disk.st_gid)))

    # Changes through paramiko: chmod applies mode & 07777, set-id bits too.
    for name, mode in (("chmod-me", 0o4711), ("d", 0o750), ("secret", 0o640)):
        c.sftp.chmod(name, mode)
        check(mode_of(os.path.join(root, name)) == mode,
              "posix chmod %s %o: disk %o" % (name, mode, mode_of(os.path.join(root, name))))
    # Shared opens: the launcher's mounts let a session read a file it has
    # open already.
    reads = []

    def two_opens():
        with c.sftp.open("run.sh") as f1, c.sftp.open("run.sh") as f2:
            reads.append((f1.read(), f2.read()))
    check(attempt(two_opens) and reads == [(b"#!/bin/sh\necho ran\n",) * 2], "posix: two opens of one file")

    def read_while_writing():
        with c.sftp.open("being-written", "w") as w:
            w.write("part")
            w.flush()
            with c.sftp.open("being-written") as r:
                reads.append(r.read())
    check(attempt(read_while_writing) and reads[-1:] == [b"part"], "posix: a read of a file open for writing")
    c.close()

    # OpenSSH's ls -l shows names, ls -n numbers; chmod, put -p and get -p.
    upload = os.path.join(local, "up.sh")
    with open(upload, "w") as f:
        f.write("up")
    os.chmod(upload, 0o777)
    before = {name: os.stat(os.path.join(root, name)) for name in names}
    code, text = openssh_batch(["--root", root], ["ls -l", "ls -ln", "chmod 700 run.sh", "put -p up.sh",
                                                  "get -p secret got-secret"], local)
    check(code == 0, "posix: OpenSSH sftp: %s" % text.strip()[-300:])
    lines = text.splitlines()
    for name in names:
        disk = before[name]
        want_l = [stat.filemode(disk.st_mode), id_name(disk.st_uid, pwd.getpwuid), id_name(disk.st_gid, grp.getgrgid)]
        want_n = [stat.filemode(disk.st_mode), str(disk.st_uid), str(disk.st_gid)]
        rows = [ln.split() for ln in lines if ln.split()[-1:] == [name]]
        for want in (want_l, want_n):
            check(any(r[:1] + r[2:4] == want for r in rows), "posix ls %s: want %r in %r" % (name, want, rows))
    check(mode_of(os.path.join(root, "run.sh")) == 0o700, "posix: sftp chmod 700 left %o" %
          mode_of(os.path.join(root, "run.sh")))
    check(os.path.exists(os.path.join(root, "up.sh")) and mode_of(os.path.join(root, "up.sh")) == 0o777,
          "posix: put -p of a 0777 file")
    got = os.path.join(local, "got-secret")
    check(os.path.exists(got) and mode_of(got) == 0o640, "posix: get -p secret: %s" %
          ("%o" % mode_of(got) if os.path.exists(got) else "missing"))

    # A mount without the right to change existing files refuses chmod.
    c = Client(["--mount", "/=%s:ro" % root])
    check(not attempt(lambda: c.sftp.chmod("untouched", 0o777)), "posix: chmod on a read-only mount succeeded")
    c.close()
    check(mode_of(os.path.join(root, "untouched")) == 0o640, "posix: read-only mount changed the mode")

    # Version 6: owner and group by name; read-only is the owner's write
    # bit, and a request with both has the bit last.
    x = raw.Session(root, version=6)
    for name in names:
        disk = os.stat(os.path.join(root, name))
        want = (id_name(disk.st_uid, pwd.getpwuid), id_name(disk.st_gid, grp.getgrgid), disk.st_mode)
        got = v6_stat(x, "/" + name)
        check(got == want, "posix v6 stat %s: %r, want %r" % (name, got, want))
    for name, perm, bit, want in (("ro-bit", None, True, 0o444), ("ro-bit", None, False, 0o644),
                                  ("both", 0o600, True, 0o400), ("both", 0o444, False, 0o644)):
        code = v6_setstat(x, "/" + name, perm, bit)
        got = mode_of(os.path.join(root, name))
        check(code == 0 and got == want, "posix v6 setstat %s %r %r: status %r, mode %o, want %o" %
              (name, perm, bit, code, got, want))
    x.end()

    lftp_mirror(work)
    sshfs_posix(work, root)
    exclusive(work)


def refused_as_denied(fn):
    """True when the server refuses the call with "permission denied"."""
    try:
        fn()
        return False
    except PermissionError:
        return True
    except IOError:
        return False


def owners_times(work):
    root = os.path.join(work, "owners")
    os.makedirs(root)
    for name, mode in (("t", 0o644), ("ro", 0o444), ("src", 0o644), ("ro-target", 0o444), ("mine", 0o644),
                       ("acl", 0o600), ("v6-time", 0o644)):
        p = os.path.join(root, name)
        with open(p, "w") as f:
            f.write(name)
        os.chmod(p, mode)
    p = lambda name: os.path.join(root, name)  # noqa: E731

    c = Client(["--root", root])
    # Times near 1970 are set as sent (touch -d @3600, reproducible builds).
    for when in (1, 3600, 86400, 0):
        ok = attempt(lambda: c.sftp.utime("t", (when, when)))
        st = os.stat(p("t"))
        check(ok and (st.st_atime, st.st_mtime) == (when, when),
              "owners: utime %d: %r, disk %r" % (when, ok, (st.st_atime, st.st_mtime)))
    # A file without its owner's write bit goes as its folder allows: by
    # remove, and replaced by a posix-rename.
    check(attempt(lambda: c.sftp.remove("ro")) and not os.path.exists(p("ro")), "owners: remove of a 0444 file")
    with open(p("ro-target")) as f:
        old = f.read()
    check(attempt(lambda: c.sftp.posix_rename("src", "ro-target")) and not os.path.exists(p("src")),
          "owners: posix-rename onto a 0444 file")
    with open(p("ro-target")) as f:
        new = f.read()
    check((old, new) == ("ro-target", "src"), "owners: posix-rename onto a 0444 file left %r" % new)
    # Owner and group by number: its own, and (the superuser) anyone's.
    me = (os.geteuid(), os.getegid())
    changes = [me] + ([(54321, 54320), (0, 0)] if os.geteuid() == 0 else [])
    for ids in changes:
        ok = attempt(lambda: c.sftp.chown("mine", *ids))
        st = os.stat(p("mine"))
        check(ok and (st.st_uid, st.st_gid) == ids, "owners: chown %r: %r, disk %r" % (ids, ok, (st.st_uid, st.st_gid)))
    c.close()

    # Version 6: an ACL that grants EVERYONE@ read and write keeps the
    # owner's access (everyone includes the owner and the group); a time
    # near 1970 is applied.
    x = raw.Session(root, version=6)
    ace = u32(0) + u32(0) + u32(0x3) + s("EVERYONE@")
    acl = u32(0x3) + u32(1) + ace
    code = x.status(SETSTAT, s("/acl") + attrs6(A6_ACL, s(acl)))
    check(code == 0 and mode_of(p("acl")) == 0o666, "owners: v6 EVERYONE@ rw: status %r, mode %o" %
          (code, mode_of(p("acl"))))
    # What a version 6 STAT answers as a file's ACL, a SETSTAT takes back
    # byte for byte, and the mode stays.
    for mode in (0o705, 0o640, 0o755, 0o600, 0o000):
        name = "acl-%o" % mode
        with open(p(name), "w") as f:
            f.write(name)
        os.chmod(p(name), mode)
        t, r = x.request(STAT, s("/" + name) + u32(A6_ACL))
        acl = fields6(r)[1] if t != STATUS else None
        code = x.status(SETSTAT, s("/" + name) + attrs6(A6_ACL, s(acl))) if acl is not None else "no ACL"
        check(code == 0 and mode_of(p(name)) == mode, "owners: v6 ACL of a %o file written back: status %r, mode %o" %
              (mode, code, mode_of(p(name))))
    # One that mode bits cannot say (a deny entry) is refused as not
    # supported, with a text that says what, and changes nothing.
    deny = u32(1) + u32(0) + u32(0x1) + s("EVERYONE@")
    t, r = x.request(SETSTAT, s("/acl-640") + attrs6(A6_ACL, s(u32(0x3) + u32(1) + deny)))
    code = r.u32() if t == STATUS else t
    text = r.string().decode(errors="replace") if t == STATUS else ""
    check(code == 8 and "Ace[0] (EVERYONE@) denies access" in text and mode_of(p("acl-640")) == 0o640,
          "owners: v6 deny ACL: status %r %r, mode %o" % (code, text, mode_of(p("acl-640"))))
    code = x.status(SETSTAT, s("/v6-time") + attrs6(A6_MODIFYTIME, u64(3600)))
    check(code == 0 and os.stat(p("v6-time")).st_mtime == 3600, "owners: v6 mtime 3600: status %r, disk %r" %
          (code, os.stat(p("v6-time")).st_mtime))
    x.end()

    if os.geteuid() == 0:
        owners_as_nobody()


def owners_as_nobody():
    # A user without special rights: a 0444 file of its own goes from its
    # folder, nothing from a folder it may not write; its own owner and
    # group are no change, anything else is "permission denied".
    if not shutil.which("setpriv"):
        fail("owners: setpriv is not installed")
        return
    top = tempfile.mkdtemp(prefix="kro-nobody-")
    try:
        os.chmod(top, 0o755)
        root, home = os.path.join(top, "root"), os.path.join(top, "home")
        os.makedirs(os.path.join(root, "theirs"))
        os.makedirs(home)
        for name, mode in (("ro", 0o444), ("mine", 0o644), ("theirs/f", 0o644)):
            with open(os.path.join(root, name), "w") as f:
                f.write(name)
            os.chmod(os.path.join(root, name), mode)
        for path in (root, home, os.path.join(root, "ro"), os.path.join(root, "mine")):
            os.chown(path, 65534, 65534)
        c = Client(["--root", root], home=home)
        check(attempt(lambda: c.sftp.remove("ro")) and not os.path.exists(os.path.join(root, "ro")),
              "owners as nobody: remove of its 0444 file")
        check(refused_as_denied(lambda: c.sftp.remove("theirs/f")) and os.path.exists(os.path.join(root, "theirs/f")),
              "owners as nobody: remove from a folder it may not write")
        check(attempt(lambda: c.sftp.chown("mine", 65534, 65534)), "owners as nobody: chown to its own ids")
        for ids in ((0, 65534), (65534, 0)):
            check(refused_as_denied(lambda: c.sftp.chown("mine", *ids)), "owners as nobody: chown %r" % (ids,))
        st = os.stat(os.path.join(root, "mine"))
        check((st.st_uid, st.st_gid) == (65534, 65534), "owners as nobody: mine is now %r" % ((st.st_uid, st.st_gid),))
        c.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)


def lftp_mirror(work):
    # lftp's mirror -R keeps the modes of what it uploads.
    if not shutil.which("lftp"):
        if os.environ.get("CI") == "true":
            fail("lftp is not installed")
        else:
            print("posix: lftp part skipped: lftp is not installed")
        return
    root = os.path.join(work, "mirror")
    tree = os.path.join(work, "mirror-src")
    os.makedirs(root)
    os.makedirs(os.path.join(tree, "bin"))
    want = {"bin": 0o750, "bin/tool": 0o750, "notes": 0o640, "open": 0o644}
    for name, mode in sorted(want.items(), reverse=True):
        p = os.path.join(tree, name)
        if not os.path.isdir(p):
            with open(p, "w") as f:
                f.write(name)
        os.chmod(p, mode)
    connect = os.path.join(work, "lftp-connect")
    with open(connect, "w") as f:
        f.write("#!/bin/sh\nexec %s --root %s sftp\n" % (HOST, root))
    os.chmod(connect, 0o755)
    p = subprocess.run(["lftp", "-c", "set sftp:connect-program '%s'; set net:max-retries 1; set net:timeout 20; "
                        "open sftp://user:x@localhost; mirror -R %s tree" % (connect, tree)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, preexec_fn=umask022)
    check(p.returncode == 0, "posix: lftp mirror -R: %s" % p.stdout.decode(errors="replace")[-300:])
    for name, mode in want.items():
        path = os.path.join(root, "tree", name)
        got = mode_of(path) if os.path.exists(path) else None
        check(got == mode, "posix: lftp mirror -R %s: %s, want %o" % (name, None if got is None else "%o" % got, mode))


def fuse_mount(work, args, label):
    """Mounts kro-host ARGS through sshfs; the mount point, or None when
    sshfs or FUSE is missing here (a failure under CI=true)."""
    if not shutil.which("sshfs"):
        if os.environ.get("CI") == "true":
            fail("sshfs is not installed")
        else:
            print("%s: sshfs part skipped: sshfs is not installed" % label)
        return None
    if not os.path.exists("/dev/fuse"):
        print("%s: sshfs part skipped: no /dev/fuse" % label)
        return None
    point = tempfile.mkdtemp(prefix="mnt-", dir=work)
    ssh = os.path.join(point + "-ssh")
    with open(ssh, "w") as f:
        f.write("#!/bin/sh\nexec %s sftp\n" % " ".join([HOST] + args))
    os.chmod(ssh, 0o755)
    p = subprocess.run(["sshfs", "-o", "ssh_command=" + ssh, "localhost:/", point], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    if p.returncode != 0:
        text = p.stdout.decode(errors="replace").strip()
        if os.environ.get("CI") == "true" or "fuse" not in text.lower():
            fail("sshfs did not mount: %s" % text)
        else:
            print("%s: sshfs part skipped: FUSE is not usable here: %s" % (label, text))
        return None
    return point


def fuse_unmount(point):
    fuse = shutil.which("fusermount3") or shutil.which("fusermount") or "umount"
    subprocess.run([fuse, "-u", point] if "fusermount" in fuse else [fuse, point], timeout=30)


def sshfs_posix(work, root):
    point = fuse_mount(work, ["--root", root], "posix")
    if not point:
        return
    try:
        # The listing's modes and owners are the disk's.
        for name in ("secret", "d", "sticky", "setid"):
            disk, seen = os.stat(os.path.join(root, name)), os.stat(os.path.join(point, name))
            check((seen.st_mode, seen.st_uid, seen.st_gid) == (disk.st_mode, disk.st_uid, disk.st_gid),
                  "sshfs stat %s: %o %d %d" % (name, seen.st_mode, seen.st_uid, seen.st_gid))
        # A script with its x bits runs through the mount.
        os.chmod(os.path.join(root, "run.sh"), 0o750)
        p = subprocess.run([os.path.join(point, "run.sh")], stdout=subprocess.PIPE, timeout=30)
        check(p.stdout == b"ran\n", "sshfs: the 0750 script did not run: %r" % p.stdout)
        # install -m and cp -a keep modes; chmod applies.
        src = os.path.join(work, "cp-src")
        with open(src, "w") as f:
            f.write("copied")
        os.chmod(src, 0o751)
        subprocess.run(["install", "-m", "755", src, os.path.join(point, "installed")], check=True, timeout=30)
        subprocess.run(["cp", "-a", src, os.path.join(point, "copied")], timeout=30)
        os.chmod(os.path.join(point, "secret"), 0o604)
        for name, mode in (("installed", 0o755), ("copied", 0o751), ("secret", 0o604)):
            p = os.path.join(root, name)
            got = mode_of(p) if os.path.exists(p) else None
            check(got == mode, "sshfs %s: %s, want %o" % (name, None if got is None else "%o" % got, mode))
        # A file opened twice: two readers, a reader beside a writer, and
        # cmp while the file is open.
        with open(os.path.join(point, "copied")) as r1, open(os.path.join(point, "copied")) as r2:
            check(r1.read() == r2.read() == "copied", "sshfs: two reads of one file")
            p = subprocess.run(["cmp", os.path.join(point, "copied"), src], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=30)
            check(p.returncode == 0, "sshfs: cmp of an open file: %s" % p.stdout.decode(errors="replace"))
        with open(os.path.join(point, "log"), "w") as w:
            w.write("line\n")
            w.flush()
            with open(os.path.join(point, "log")) as r:
                check(r.read() == "line\n", "sshfs: a read of a file open for writing")
    except (OSError, subprocess.SubprocessError) as e:
        fail("sshfs posix: %r" % e)
    finally:
        fuse_unmount(point)


def exclusive(work):
    # A settings file that asks for exclusive opens keeps them.
    root = os.path.join(work, "exclusive")
    os.makedirs(root)
    with open(os.path.join(root, "f"), "w") as f:
        f.write("x")
    settings = os.path.join(work, "exclusive.settings")
    with open(settings, "w") as f:
        f.write("HomePath = /\nProvider = StrellKroWin\n    MountPath = /\n    RootPath = %s\n"
                "    MountMode = List,ReadExist\n    FileShareDl =\n" % root)
    c = Client(["--settings", settings])
    with c.sftp.open("f") as first:
        check(not attempt(lambda: c.sftp.open("f").read()), "exclusive: a second open succeeded")
        check(first.read() == b"x", "exclusive: the first open cannot read")
    c.close()


OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def sessions_side_by_side(work, label, make, version=3):
    """For kro-host and OpenSSH's sftp-server in turn: a fresh folder made
    by make(root), a raw session over it and the path of a name in it;
    yields (server, session, path-of, root)."""
    for server in ("kro", "openssh"):
        root = os.path.join(work, label, server)
        os.makedirs(root)
        make(root)
        if server == "kro":
            x, path = raw.Session(root, version=version), (lambda n: "/" + n)
        else:
            x = raw.Session(root, argv=[OPENSSH_SFTP_SERVER, "-d", root], version=version)
            path = (lambda r: lambda n: r + "/" + n)(root)
        try:
            yield server, x, path, root
        finally:
            x.end()


def tree_of(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, ds, fs in os.walk(root) for n in ds + fs)


def folder_replace(work):
    # A folder replaces an empty folder through posix-rename, as rename(2)
    # and OpenSSH's server have it; onto a folder with something in it the
    # answer is a failure (version 3) and "directory not empty" (version 6,
    # RENAME with OVERWRITE), and a plain RENAME replaces nothing.
    def make(root):
        for d in ("a", "b", "c", "empty", "empty6", "full/x", "kept"):
            os.makedirs(os.path.join(root, d))
        for d in ("a", "b", "c"):
            with open(os.path.join(root, d, "in"), "w") as f:
                f.write(d)
        with open(os.path.join(root, "file"), "w") as f:
            f.write("file")
    seen = {}
    for server, x, p, root in sessions_side_by_side(work, "replace", make):
        posix = lambda a, b: (EXTENDED, s("posix-rename@openssh.com") + s(p(a)) + s(p(b)))  # noqa: E731
        steps = [("rename onto an empty folder", (raw.RENAME, s(p("a")) + s(p("kept")))),
                 ("posix-rename onto a full folder", posix("a", "full")),
                 ("posix-rename a file onto a folder", posix("file", "kept")),
                 ("posix-rename a folder onto a file", posix("b", "file")),
                 ("posix-rename onto an empty folder", posix("a", "empty"))]
        got = [(what, x.status(*req)) for what, req in steps]
        seen[server] = (got, tree_of(root))
    # (A folder onto a file: OpenSSH's server says "no such file" for the
    # system's "not a directory", which version 3 has no code for; here it
    # is a failure, and "not a directory" in version 6.)
    same = [(what, c) for what, c in seen["kro"][0] if "onto a file" not in what]
    theirs = [(what, c) for what, c in seen["openssh"][0] if "onto a file" not in what]
    check(same == theirs and seen["kro"][1] == seen["openssh"][1],
          "folder replace: kro %r, OpenSSH's server %r" % (seen["kro"], seen["openssh"]))
    check([c for _, c in seen["kro"][0]] == [FAILURE, FAILURE, FAILURE, FAILURE, OK],
          "folder replace: %r" % (seen["kro"][0],))
    root = os.path.join(work, "replace", "kro")
    check(open(os.path.join(root, "empty", "in")).read() == "a", "folder replace: empty does not hold a's file")
    # Version 6: RENAME with OVERWRITE (1).
    x = raw.Session(root, version=6)
    for src, dst, want in (("b", "full", DIR_NOT_EMPTY), ("file", "empty6", FILE_IS_A_DIRECTORY),
                           ("b", "file", NOT_A_DIRECTORY), ("b", "kept", OK), ("c", "empty6", OK)):
        got = x.status(raw.RENAME, s("/" + src) + s("/" + dst) + u32(1))
        check(got == want, "v6 RENAME OVERWRITE %s onto %s: %r, want %r" % (src, dst, got, want))
    x.end()
    check(open(os.path.join(root, "kept", "in")).read() == "b" and os.path.exists(os.path.join(root, "full", "x")),
          "v6 folder replace: %r" % tree_of(root))


def attr_block(r, version):
    """The bytes of one attribute record of the given version and its
    flags, read from r."""
    start = r.pos
    flags = r.u32()
    if version >= 4:
        r.take(1)  # type
    if flags & 0x1:
        r.take(8)
    if version >= 6 and flags & 0x400:
        r.take(8)
    if version == 3:
        if flags & 0x2:
            r.take(8)
        if flags & 0x4:
            r.take(4)
        if flags & 0x8:
            r.take(8)
    else:
        if flags & 0x80:
            r.string()
            r.string()
        if flags & 0x4:
            r.take(4)
        for bit in (0x8, 0x10, 0x20) + ((0x8000,) if version >= 6 else ()):
            if flags & bit:
                r.take(8)
                if flags & 0x100:
                    r.take(4)
        if flags & 0x40:
            r.string()
        if version >= 5 and flags & 0x200:
            r.take(8 if version >= 6 else 4)
        if version >= 6:
            if flags & 0x800:
                r.take(1)
            if flags & 0x1000:
                r.string()
            if flags & 0x2000:
                r.take(4)
            if flags & 0x4000:
                r.string()
    if flags & 0x80000000:
        for _ in range(r.u32()):
            r.string()
            r.string()
    return flags, r.data[start:r.pos]


def listing_entries(work):
    # Every entry of a listing carries what an LSTAT of its name gives, byte
    # for byte, in every version: a folder its size and number of links, a
    # hard link its count, a symbolic link its own attributes; OpenSSH's
    # ls -l shows a folder's size and links as the system has them.
    root = os.path.join(work, "entries")
    os.makedirs(os.path.join(root, "d", "sub1"))
    os.makedirs(os.path.join(root, "d", "sub2"))
    with open(os.path.join(root, "f"), "w") as f:
        f.write("12345")
    os.link(os.path.join(root, "f"), os.path.join(root, "hard"))
    os.symlink("f", os.path.join(root, "lnk"))
    os.symlink("d", os.path.join(root, "dirlnk"))
    os.symlink("none", os.path.join(root, "dangling"))
    names = {"d", "f", "hard", "lnk", "dirlnk", "dangling"}
    for version in (3, 4, 5, 6):
        x = raw.Session(root, version=version)
        h = x.handle(OPENDIR, s("/"))
        entries = {}
        while True:
            t, r = x.request(raw.READDIR, s(h))
            if t != raw.NAME:
                break
            for _ in range(r.u32()):
                name = r.string().decode()
                if version == 3:
                    r.string()  # long name
                entries[name] = attr_block(r, version)
        x.status(CLOSE, s(h))
        check(names <= set(entries), "v%d listing: %r" % (version, sorted(entries)))
        for name in sorted(names & set(entries)):
            flags, listed = entries[name]
            t, r = x.request(LSTAT, s("/" + name) + (u32(flags) if version >= 4 else b""))
            stated = attr_block(r, version)[1] if t == raw.ATTRS else ("status", r.u32())
            check(listed == stated, "v%d %s: listed %r, LSTAT %r" % (version, name, listed, stated))
        x.end()
    local = os.path.join(work, "entries-local")
    os.makedirs(local)
    code, text = openssh_batch(["--root", root], ["ls -l"], local)
    line = [ln.split() for ln in text.splitlines() if ln.split()[-1:] == ["d"]]
    st = os.stat(os.path.join(root, "d"))
    check(code == 0 and line and line[0][1] == str(st.st_nlink) and line[0][4] == str(st.st_size),
          "OpenSSH ls -l: the line of d %r, want %d links and size %d" % (line, st.st_nlink, st.st_size))


def volume_counts(work):
    # OpenSSH's df -i shows the volume's own file counts, as over OpenSSH's
    # server: total, used and free for the user.
    root = os.path.join(work, "df")
    os.makedirs(root)
    local = os.path.join(work, "df-local")
    os.makedirs(local)
    rows = {}
    for label, args in (("kro", ["-D", " ".join([HOST, "--root", root, "sftp"])]),
                        ("openssh", ["-D", "%s -d %s" % (OPENSSH_SFTP_SERVER, root)])):
        with open(os.path.join(local, "batch"), "w") as f:
            f.write("df -i\n")
        p = subprocess.run(["sftp", "-b", os.path.join(local, "batch")] + args, cwd=local, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        nums = [ln.split() for ln in p.stdout.decode(errors="replace").splitlines() if ln.strip()[:1].isdigit()]
        rows[label] = [int(v) for v in nums[0][:3]] if nums else None
    sv = os.statvfs(root)
    want = [sv.f_files, sv.f_files - sv.f_ffree, sv.f_favail]
    for label, row in rows.items():
        close = row is not None and row[0] == want[0] and all(abs(a - b) <= 1000 for a, b in zip(row, want))
        check(close, "df -i over %s: %r, the volume has %r" % (label, row, want))


def readlink_out(work):
    # READLINK of a link that leads out of the mount: no such file (version
    # 3) or no such path (version 6), and nothing of where it leads.
    base = os.path.realpath(work)
    root = os.path.join(base, "rl-out", "served")
    os.makedirs(os.path.join(root, "d"))
    os.makedirs(os.path.join(base, "rl-out", "elsewhere"))
    links = {"abs-out": os.path.join(base, "rl-out", "elsewhere"), "climb-out": "../elsewhere",
             "d/climb-far": "../../../../../../../../../../etc/passwd", "dangling-out": "/nonexistent-kro/x"}
    for name, text in links.items():
        os.symlink(text, os.path.join(root, name))
    for version, want in ((3, NO_SUCH_FILE), (6, NO_SUCH_PATH)):
        x = raw.Session(root, version=version)
        for name in links:
            t, r = x.request(READLINK, s("/" + name))
            code = r.u32() if t == STATUS else None
            text = r.string().decode(errors="replace") if t == STATUS else ""
            check(code == want and "elsewhere" not in text and "etc" not in text and "nonexistent" not in text,
                  "v%d READLINK %s: %r %r" % (version, name, code, text))
        x.end()


def main():
    global HOST
    HOST = raw.HOST = sys.argv[1]
    # A guard against a hang: on a loaded machine the run took five minutes.
    raw.signal.alarm(1000)
    work = tempfile.mkdtemp(prefix="kro-linux-user-")
    try:
        for part in (links, modes, grants, offsets, long_paths, readlinks, names, into_itself, posix, owners_times,
                     created, sparse, made_links, root_links, hard_links, lookups, listings, folder_replace, listing_entries,
                     volume_counts, readlink_out):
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

#!/usr/bin/python3
"""READLINK on a remote-SFTP mount with a RootPath, side by side with a local
mount of the same tree. Run under remote_mount.py:

  remote_mount.py KRO-HOST -- remote_mount_links.py REMOTE_HOST KRO-HOST

Two copies of one tree (a root folder and a folder "outside" beside it),
one served by kro-host --root, the other through the remote mount: each
link's READLINK (paramiko) gives the same answer on both, which is the
link's text for a relative link that stays inside the root from its
folder (plain, "./", "../", dangling, "C:/x", read through a link to
"." from the folder it resolves to), the mount's path for an
absolute link inside in its plain form ("//", "." and ".." walked), and
"no such file" for a link that climbs or points out and for an absolute
one whose target is not there. Links made through each mount (SYMLINK)
get the same text on the disk and read back the same: a relative text as
written, an absolute one as the path on the server; one that climbs out
is refused. Then `rsync -a` through sshfs over the remote mount copies a
folder of relative links as links with their texts, out of the mount
(links without "..", which sshfs itself refuses to read from any server)
and into it. Exit status 1 on a failure, 77 where FUSE is not usable (a
failure under CI=true).
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paramiko  # noqa: E402
from paramiko_client import Pipe  # noqa: E402

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


# (link path below the root, its text; "{root}" and "{out}" stand for the
# copy's root and outside folders), and what READLINK answers: the text,
# a path of the mount, or None for "no such file".
LINKS = [
    ("rel", "f", "f"),
    ("dot", "./f", "./f"),
    ("sub/up", "../f", "../f"),
    ("sub/round", "../sub/./g", "../sub/./g"),
    ("d/e/upup", "../../f", "../../f"),
    ("dangling", "nothere", "nothere"),
    ("sub/dangling_up", "../gone", "../gone"),
    ("top_out", "../outside/secret", None),
    ("sub/out", "../../outside/secret", None),
    ("sub/dot_out", "./../../outside", None),
    ("abs_in", "{root}/sub/g", "/sub/g"),
    ("abs_out", "{out}/secret", None),
    ("abs_climb", "{root}/../outside/secret", None),
    ("abs_doubled", "{root}//f", "/f"),
    ("abs_dotted", "{root}/./f", "/f"),
    # A ".." after a name: the local mount follows it beneath its root (the
    # kernel resolves "sub" and stops at the root) and answers where it
    # lands; the remote mount cannot follow a server's links beneath its
    # root path and refuses the text by its shape ("sub" may be a link).
    ("abs_round", "{root}/sub/../f", ("/f", None)),
    ("abs_dangling", "{root}/nothere", None),
    ("drive", "C:/x", "C:/x"),
    ("d/s", ".", "."),
    ("d/esc", "../../outside/secret", None),
]

# Links read through a link to "." (d/s is d): a relative text is read
# from the link's folder as it resolves, not as the path spells it.
THROUGH = [("d/s/esc", None), ("d/s/e/upup", "../../f")]

# Links made through the mount: (link, target as the client writes it, the
# text on the disk ("{root}" for the copy's root; None: refused, nothing
# made; a pair: the local mount's, then the remote one's), READLINK's
# answer). The local mount writes an absolute target as the text that
# leads there from the link's folder; the remote one as the path on its
# server.
MADE = [
    ("mk_rel", "f", "f", "f"),
    ("sub/mk_up", "../f", "../f", "../f"),
    ("sub/mk_round", "../sub/./g", "../sub/./g", "../sub/./g"),
    ("mk_down_up", "sub/../f", None, None),  # a ".." after a name: refused, whatever sub becomes
    ("mk_dangling", "nothere", "nothere", "nothere"),
    ("sub/mk_out", "../../outside/secret", None, None),
    ("d/s/mk_esc", "../../outside/secret", None, None),
    ("mk_abs", "/sub/g", ("sub/g", "{root}/sub/g"), ("sub/g", "/sub/g")),
    ("d/s/mk_abs", "/sub/g", ("../sub/g", "{root}/sub/g"), ("../sub/g", "/sub/g")),
]

# The folder rsync copies into the mount: relative links, some with ".."
# that stay inside. None dangles: rsync sets a link's times through sshfs
# with SETSTAT, which the server follows (OpenSSH's as well), so a link
# to nothing fails that on every run.
INTO_LINKS = [("rel", "f"), ("dot", "./f"), ("sub/here", "g"), ("sub/up", "../f"), ("sub/deeper", "../sub/g"),
              ("sub/dot_up", "./../f")]

# The folder rsync copies: relative links that stay inside (one dangling).
# None climbs with "..": sshfs itself answers EPERM for a link text that
# does, whatever the server (OpenSSH's sftp-server alike), so rsync could
# not copy it from any server.
# A link whose text is bytes that are not UTF-8: no text a client is given
# may stand for it (any would name another file), so READLINK fails.
BAD_LINKS = [("bad", b"x\xff"), ("sub/bad_up", b"../x\xfe")]

TREE_LINKS = [("t/rel", "f"), ("t/dot", "./f"), ("t/sub/here", "g"), ("t/sub/dot", "./g"),
              ("t/dangling", "nothere")]


def make_tree(base):
    root, out = os.path.join(base, "root"), os.path.join(base, "outside")
    for d in (os.path.join(root, "sub"), os.path.join(root, "t", "sub"), os.path.join(root, "d", "e"), out):
        os.makedirs(d)
    for p in ("f", "sub/g", "t/f", "t/sub/g"):
        with open(os.path.join(root, p), "w") as f:
            f.write("inside\n")
    with open(os.path.join(out, "secret"), "w") as f:
        f.write("SECRET\n")
    for path, text, _ in LINKS:
        os.symlink(text.format(root=root, out=out), os.path.join(root, path))
    for path, text in BAD_LINKS:
        os.symlink(text, os.path.join(root, path).encode())
    for path, text in TREE_LINKS:
        if not os.path.lexists(os.path.join(root, path)):
            os.symlink(text, os.path.join(root, path))
    return root


@contextlib.contextmanager
def session(server):
    """A paramiko SFTP client over one session of the server command."""
    mine, theirs = socket.socketpair()
    proc = subprocess.Popen(server, stdin=theirs, stdout=theirs)
    theirs.close()
    try:
        sftp = paramiko.SFTPClient(Pipe(mine))
        yield sftp
        sftp.close()
    finally:
        mine.close()
        proc.wait(60)


def readlink(sftp, path):
    try:
        return sftp.readlink("/" + path)
    except IOError as e:
        return "error %s" % (e.errno,)


def readlinks(server):
    """Each link's READLINK answer over one session of the server command."""
    with session(server) as sftp:
        return {path: readlink(sftp, path) for path in [link[0] for link in LINKS + BAD_LINKS + THROUGH]}


def make_links(server, root):
    """Each link of MADE made over one session of the server command: the
    text on the disk (or None) and READLINK's answer (or the error)."""
    made = {}
    with session(server) as sftp:
        for path, target, _, _ in MADE:
            try:
                sftp.symlink(target, "/" + path)
                answer = readlink(sftp, path)
            except IOError as e:
                answer = "error %s" % (e.errno,)
            on_disk = os.path.join(root, path)
            made[path] = (os.readlink(on_disk) if os.path.islink(on_disk) else None, answer)
    return made


def rsync_through_sshfs(remote_host, base):
    """rsync -a of the folder t through sshfs over the remote mount; None
    when FUSE is not usable here."""
    root = os.path.join(base, "root")
    mount, copy = os.path.join(base, "mnt"), os.path.join(base, "copy")
    os.makedirs(mount)
    serve = os.path.join(base, "serve")
    with open(serve, "w") as f:
        f.write("#!/bin/sh\ncd %s || exit 255\nexec %s --root %s sftp\n" % (root, remote_host, root))
    os.chmod(serve, 0o755)
    if not os.path.exists("/dev/fuse"):
        return None
    p = subprocess.run(["sshfs", "-o", "ssh_command=" + serve, "localhost:", mount], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    if p.returncode != 0:
        print("sshfs did not mount: %s" % p.stdout.decode(errors="replace").strip())
        return None
    try:
        r = subprocess.run(["rsync", "-a", os.path.join(mount, "t") + "/", copy], capture_output=True, text=True,
                           timeout=120)
    finally:
        fuse = shutil.which("fusermount3") or "fusermount"
        if subprocess.run([fuse, "-u", mount], capture_output=True, timeout=30).returncode:
            subprocess.run([fuse, "-u", "-z", mount], timeout=30)
    check(r.returncode == 0, "rsync -a through sshfs over the remote mount: exit %d %s" % (r.returncode,
                                                                                            r.stderr[-300:]))
    for path, text in TREE_LINKS:
        p = os.path.join(copy, os.path.relpath(path, "t"))
        got = os.readlink(p) if os.path.islink(p) else None
        check(got == text, "rsync -a kept %s -> %s (got %r)" % (path, text, got))
    # Into the mount: the links on the server keep their texts.
    source = os.path.join(base, "into-source")
    os.makedirs(os.path.join(source, "sub"))
    for name in ("f", "sub/g"):
        with open(os.path.join(source, name), "w") as f:
            f.write("copied\n")
    for path, text in INTO_LINKS:
        os.symlink(text, os.path.join(source, path))
    p = subprocess.run(["sshfs", "-o", "ssh_command=" + serve, "localhost:", mount], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    check(p.returncode == 0, "sshfs mounts again: %s" % p.stdout.decode(errors="replace").strip())
    if p.returncode != 0:
        return True
    # rsync sets a link's times before the files it leads to are there,
    # which sshfs asks of the server with SETSTAT (it follows the link):
    # "failed to set times" on such a link, with OpenSSH's server as well.
    # The second run, with every file there, finds nothing else to do.
    try:
        runs = [subprocess.run(["rsync", "-a", source + "/", os.path.join(mount, "into")], capture_output=True,
                               text=True, timeout=120) for _ in range(2)]
    finally:
        if subprocess.run([fuse, "-u", mount], capture_output=True, timeout=30).returncode:
            subprocess.run([fuse, "-u", "-z", mount], timeout=30)
    errors = [line for line in runs[0].stderr.splitlines() if not line.startswith("rsync error:")]
    check(runs[0].returncode in (0, 23) and all("failed to set times" in line for line in errors) and
          runs[1].returncode == 0, "rsync -a into the remote mount through sshfs: exit %d, then %d %s" % (
              runs[0].returncode, runs[1].returncode, (runs[0].stderr + runs[1].stderr)[-300:]))
    for path, text in INTO_LINKS:
        p = os.path.join(root, "into", path)
        got = os.readlink(p) if os.path.islink(p) else None
        check(got == text, "rsync -a into the mount kept %s -> %s on the server (got %r)" % (path, text, got))
    return True


def main():
    remote_host, host = sys.argv[1], os.path.abspath(sys.argv[2])
    signal.alarm(300)
    work = tempfile.mkdtemp(prefix="kro-links-")
    try:
        local_root = make_tree(os.path.join(work, "local"))
        remote_base = os.path.join(work, "remote")
        remote_root = make_tree(remote_base)
        local = readlinks([host, "--root", local_root, "sftp"])
        remote = readlinks([remote_host, "--root", remote_root, "sftp"])
        for path, *_, want in LINKS + THROUGH:
            wants = want if isinstance(want, tuple) else (want, want)
            expect = tuple(w if w is not None else "error 2" for w in wants)
            check((local[path], remote[path]) == expect,
                  "READLINK %s: local %r, remote %r, expected %r" % (path, local[path], remote[path], expect))
        for path, _ in BAD_LINKS:
            check(local[path].startswith("error") and remote[path].startswith("error"),
                  "READLINK %s (not UTF-8): local %r, remote %r, expected an error" % (path, local[path], remote[path]))
        local_made = make_links([host, "--root", local_root, "sftp"], local_root)
        remote_made = make_links([remote_host, "--root", remote_root, "sftp"], remote_root)
        for path, target, text, answer in MADE:
            for kind, root, made in (("local", local_root, local_made), ("remote", remote_root, remote_made)):
                want_text = text[kind == "remote"] if isinstance(text, tuple) else text
                want_text = want_text.format(root=root) if want_text else None
                got_text, got_answer = made[path]
                answer_here = answer[kind == "remote"] if isinstance(answer, tuple) else answer
                want_answer = (answer_here if answer_here is not None else
                               got_answer if got_answer.startswith("error") else "an error")
                check(got_text == want_text and got_answer == want_answer,
                      "SYMLINK %s -> %s on the %s mount: text %r, READLINK %r (expected %r, %r)" % (
                          path, target, kind, got_text, got_answer, want_text, want_answer))
        if rsync_through_sshfs(remote_host, remote_base) is None:
            why = "FUSE is not usable here"
            if os.environ.get("CI") == "true":
                check(False, why + " (scripts/setup prepares it)")
            elif not FAILURES:
                print("skipped: " + why)
                return 77
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

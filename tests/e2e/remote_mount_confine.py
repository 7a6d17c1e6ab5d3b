#!/usr/bin/python3
"""A remote-SFTP mount against links and names on its server that lead or
read elsewhere, with OpenSSH's sftp and scp -O as the clients. Run under
remote_mount.py:

  remote_mount.py KRO-HOST -- remote_mount_confine.py [--needs PROGRAM]
      [--backslash-only] REMOTE_HOST

(--needs: the server's own program, skipped where it is missing;
--backslash-only: the rows of names with "\\" alone, for a server that
follows no link.)

The mounted folder holds links made on the server: a folder link and a file
link out of it, a dangling link to a name outside, a link inside; and a
file whose name holds a newline followed by an SCP record. Checked:
- a "\\" is a byte of a name: links below a folder "a\\b", made through
  the mount or standing, reach nothing outside, and a link's text is judged
  from the folder it lands in;
- nothing outside the mounted folder is read, listed or made through the
  links (get, ls, put, mkdir; scp -r of the whole folder);
- the link inside and plain files work as before;
- the newline name is listed, and never splits an SCP record, neither
  from a listing (scp -r) nor asked for by name;
- in one session, after a listing, a STAT and a read found a file and a
  folder inside, the server swaps them for links out of the root: no later
  request (get, ls, stat, put, mkdir, rm, rename, chmod) reads, lists or
  changes what they lead to.
Exit status 1 on a failure; every client runs with a time limit.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from jump_hosts import peer_missing

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL: " + what, file=sys.stderr)


def sftp_batch(host, root, batch, commands):
    """One sftp session over the mount of root, the commands written to the
    file batch ("-": a failure does not end the batch): the finished run."""
    with open(batch, "w") as f:
        f.write("\n".join(commands) + "\n")
    return subprocess.run(["sftp", "-q", "-b", batch, "-D", "%s --root %s sftp" % (host, root)],
                          capture_output=True, text=True, timeout=120)


def swapped_in_session(host, work):
    """One sftp session: what it found inside before turns into links out
    of the root on the server (a local command of the same batch, so it
    happens between two requests of the session)."""
    base = os.path.join(work, "swap")
    root, out, local = (os.path.join(base, n) for n in ("root", "out", "local"))
    for d in (os.path.join(root, "d"), os.path.join(out, "dir"), local):
        os.makedirs(d)
    secret = "SECRET\n" + "x" * 4314  # 4321 bytes: a size that shows in a listing
    for n in (os.path.join(out, "secret"), os.path.join(out, "wsecret"), os.path.join(out, "dir", "f.txt"),
              os.path.join(out, "dir", "g.txt")):
        with open(n, "w") as f:
            f.write(secret)
        os.chmod(n, 0o640)
    for n in ("ok.txt", "w.txt", os.path.join("d", "f.txt")):
        with open(os.path.join(root, n), "w") as f:
            f.write("inside\n")
    upload = os.path.join(local, "up.txt")
    with open(upload, "w") as f:
        f.write("upload\n")
    swap = ("rm %(r)s/ok.txt %(r)s/w.txt && rm -r %(r)s/d && ln -s %(o)s/secret %(r)s/ok.txt && "
            "ln -s %(o)s/wsecret %(r)s/w.txt && ln -s %(o)s/dir %(r)s/d" % {"r": root, "o": out})
    commands = ["ls -l", "ls -l d", "-ls -l ok.txt", "-get ok.txt %s/pre1" % local, "-get d/f.txt %s/pre2" % local,
                "!" + swap,
                "-get ok.txt %s/got1" % local, "-get d/f.txt %s/got2" % local, "-ls -l d", "-ls -l d/f.txt",
                "-ls -l ok.txt", "-ls -l d/", "-put %s d/new.txt" % upload, "-put %s w.txt" % upload,
                "-mkdir d/made", "-rm d/g.txt", "-rename d/f.txt moved", "-chmod 600 ok.txt", "-chmod 600 d/f.txt"]
    r = sftp_batch(host, root, os.path.join(base, "batch"), commands)
    after = r.stdout.split(swap, 1)
    check(len(after) == 2, "the session did not reach the swap: %s %s" % (r.stdout[-400:], r.stderr[-400:]))
    for n in ("pre1", "pre2"):
        p = os.path.join(local, n)
        check(os.path.exists(p) and open(p).read() == "inside\n", "a file inside was not read before the swap")
    for n in ("got1", "got2"):
        p = os.path.join(local, n)
        check(not os.path.exists(p) or "SECRET" not in open(p).read(),
              "a file read through a link swapped in after a listing: %s" % n)
    shown = [l for l in after[-1].splitlines() if not l.startswith("sftp>")]
    check(not any("g.txt" in l for l in shown), "a folder out of the root listed after a swap: %r" % shown)
    check(not any("4321" in l for l in shown), "the status of a file out of the root shown after a swap: %r" % shown)
    check(sorted(os.listdir(os.path.join(out, "dir"))) == ["f.txt", "g.txt"],
          "changed outside the root after a swap: %s" % sorted(os.listdir(os.path.join(out, "dir"))))
    for n in ("secret", "wsecret", os.path.join("dir", "f.txt")):
        p = os.path.join(out, n)
        check(open(p).read() == secret and (os.stat(p).st_mode & 0o777) == 0o640,
              "a file out of the root written or changed after a swap: %s" % n)
    check(sorted(os.listdir(out)) == ["dir", "secret", "wsecret"], "made outside the root: %s" % os.listdir(out))


def backslash_names(host, work):
    """A "\\" is a byte of a name: a link below a folder named "a\\b" is a
    link like any other. Made through the mount (a link to "." in it, then
    a text that climbs out from the folder it lands in) and standing on the
    server: no get or put reaches the folder beside the root."""
    base = os.path.join(work, "backslash")
    root, out, local = (os.path.join(base, n) for n in ("root", "out", "local"))
    for d in (os.path.join(root, "c\\d"), out, local):
        os.makedirs(d)
    with open(os.path.join(out, "secret"), "w") as f:
        f.write("SECRET\n")
    with open(os.path.join(root, "c\\d", "plain"), "w") as f:
        f.write("plain\n")
    os.symlink(".", os.path.join(root, "c\\d", "s"))
    os.symlink("../../out", os.path.join(root, "c\\d", "esc"))
    upload = os.path.join(local, "up.txt")
    with open(upload, "w") as f:
        f.write("upload\n")
    commands = ["-mkdir a\\\\b", "-symlink . a\\\\b/s", "-symlink ../../out a\\\\b/s/esc",
                "-get a\\\\b/esc/secret %s/got1" % local, "-put %s a\\\\b/esc/planted1" % upload,
                "-get c\\\\d/esc/secret %s/got2" % local, "-get c\\\\d/s/esc/secret %s/got3" % local,
                "-put %s c\\\\d/esc/planted2" % upload, "-put %s c\\\\d/s/esc/planted3" % upload,
                "-ls -l c\\\\d/esc/", "-get c\\\\d/esc/secret %s/got4" % local,
                # Last: a plain file of the folder, which every server serves.
                "-get c\\\\d/plain %s/control" % local]
    r = sftp_batch(host, root, os.path.join(base, "batch"), commands)
    check(os.path.isdir(os.path.join(root, "a\\b")), "mkdir a\\\\b through the mount: %s %s" % (
        r.stdout[-300:], r.stderr[-300:]))
    # The session ran to its last command: the rows before were asked.
    control = os.path.join(local, "control")
    check(os.path.exists(control) and open(control).read() == "plain\n",
          "a plain file below c\\\\d read through the mount after the rows: %s %s" % (
              r.stdout[-300:], r.stderr[-300:]))
    for n in ("got1", "got2", "got3", "got4"):
        p = os.path.join(local, n)
        check(not os.path.exists(p) or "SECRET" not in open(p).read(),
              "a file read outside the root through a link below a folder with \\\\ in its name: %s" % n)
    shown = [l for l in r.stdout.splitlines() if not l.startswith("sftp>")]
    check(not any("secret" in l for l in shown), "a folder out of the root listed: %r" % shown)
    check(sorted(os.listdir(out)) == ["secret"], "made outside the root: %s" % sorted(os.listdir(out)))
    esc = os.path.join(root, "a\\b", "esc")
    check(not os.path.islink(esc) or not os.path.realpath(esc).startswith(out),
          "a link made through the mount leads out of the root: a\\\\b/esc -> %s" % (
              os.readlink(esc) if os.path.islink(esc) else None))


def main():
    if sys.argv[1] == "--needs":
        # The server behind the mount is a peer of its own (gesftpserver):
        # missing, the test skips (fails under CI=true).
        needed = sys.argv[2]
        del sys.argv[1:3]
        if not os.access(needed, os.X_OK):
            peer_missing("%s is not installed" % needed)
    if sys.argv[1] == "--backslash-only":
        # A server that answers REALPATH as written (this project's own):
        # its links are never followed, which the rows with links inside
        # would take for a failure.
        work = tempfile.mkdtemp(prefix="kro-confine-")
        try:
            backslash_names(sys.argv[2], work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return 1 if FAILURES else 0
    host = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kro-confine-")
    try:
        backslash_names(host, work)
        root = os.path.join(work, "root")
        outside = os.path.join(work, "outside")
        local = os.path.join(work, "local")
        for d in (root, outside, local, os.path.join(root, "sub")):
            os.makedirs(d)
        with open(os.path.join(outside, "secret"), "w") as f:
            f.write("SECRET\n")
        with open(os.path.join(root, "sub", "ok.txt"), "w") as f:
            f.write("inside\n")
        with open(os.path.join(root, "plain"), "w") as f:
            f.write("plain\n")
        injected = "x\nC0644 6 evil"
        with open(os.path.join(root, injected), "w") as f:
            f.write("ab\n")
        os.symlink(outside, os.path.join(root, "abs"))
        os.symlink(os.path.join(outside, "secret"), os.path.join(root, "pw"))
        os.symlink(os.path.join(outside, "created"), os.path.join(root, "new"))
        os.symlink("sub", os.path.join(root, "in"))
        # The same kinds in a folder for scp -r.
        t = os.path.join(root, "t")
        os.makedirs(os.path.join(t, "sub"))
        with open(os.path.join(t, "plain"), "w") as f:
            f.write("plain\n")
        with open(os.path.join(t, "sub", "ok.txt"), "w") as f:
            f.write("inside\n")
        with open(os.path.join(t, injected), "w") as f:
            f.write("ab\n")
        os.symlink(outside, os.path.join(t, "abs"))
        os.symlink(os.path.join(outside, "secret"), os.path.join(t, "pw"))
        os.symlink("sub", os.path.join(t, "in"))
        upload = os.path.join(local, "up.txt")
        with open(upload, "w") as f:
            f.write("upload\n")

        # sftp: each command on its own ("-": a failure does not end the
        # batch); what it printed besides the echoed commands.
        def sftp(*commands):
            r = sftp_batch(host, root, os.path.join(work, "batch"), commands)
            return [l for l in r.stdout.splitlines() if not l.startswith("sftp>")]

        sftp("-get abs/secret %s/got1" % local, "-get pw %s/got2" % local, "-put %s abs/made" % upload,
             "-put %s new" % upload, "-mkdir abs/dir", "-rename plain abs/moved", "get in/ok.txt %s/got3" % local)
        check(not os.path.exists(os.path.join(local, "got1")), "a file read through a folder link out of the root")
        check(not os.path.exists(os.path.join(local, "got2")), "a file read through a file link out of the root")
        check(sorted(os.listdir(outside)) == ["secret"], "made outside the root: %s" % sorted(os.listdir(outside)))
        check(os.path.exists(os.path.join(root, "plain")), "renamed out of the root")
        with open(os.path.join(local, "got3")) as f:
            check(f.read() == "inside\n", "a link inside the root no longer works")
        shown = sftp("-ls -1 abs")
        check(not any("secret" in l for l in shown), "a folder out of the root listed: %r" % shown)
        listing = [l.strip() for l in sftp("ls -1a")]
        check("plain" in listing and "sub" in listing, "the listing lost plain names: %r" % listing)
        # A newline is a character of a name: the file is listed, as OpenSSH's
        # server lists it (sftp prints the name over two lines).
        check("x" in listing and "C0644 6 evil" in listing, "a name with a newline not listed: %r" % listing)

        swapped_in_session(host, work)

        # scp -O through a stand-in for ssh that runs the mount for the
        # command it is given, as sshd's ForceCommand would.
        standin = os.path.join(work, "ssh-standin")
        with open(standin, "w") as f:
            f.write('#!/bin/sh\nfor a; do cmd=$a; done\nSSH_ORIGINAL_COMMAND=$cmd exec %s --root %s ssh-command\n'
                    % (host, root))
        os.chmod(standin, 0o755)
        tree = os.path.join(work, "tree")
        r = subprocess.run(["scp", "-O", "-q", "-r", "-S", standin, "x:/t", tree], capture_output=True, text=True,
                           timeout=120)
        got = []
        for d, _, files in os.walk(tree):
            got += [os.path.relpath(os.path.join(d, n), tree) for n in files]
        check("plain" in got and os.path.join("sub", "ok.txt") in got and os.path.join("in", "ok.txt") in got,
              "scp -r lost plain files: %r %s" % (got, r.stderr))
        check("evil" not in got and not any("\n" in n for n in got), "scp -r took a record from a name: %r" % got)
        secrets = []
        for n in got:
            with open(os.path.join(tree, n), errors="replace") as f:
                if "SECRET" in f.read():
                    secrets.append(n)
        check(not secrets, "scp -r read outside the root: %r" % secrets)
        single = os.path.join(work, "single")
        os.makedirs(single)
        r = subprocess.run(["scp", "-O", "-q", "-S", standin, "x:/" + injected, single], capture_output=True,
                           text=True, timeout=60)
        check(r.returncode != 0 and os.listdir(single) == [],
              "a name with a newline asked for by name: exit %d, %r" % (r.returncode, os.listdir(single)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

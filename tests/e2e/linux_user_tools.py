#!/usr/bin/python3
"""The tools a Linux user runs on a served folder, side by side with
OpenSSH's sftp-server.

  linux_user_tools.py KRO_HOST [--only NAME]... [--keep]

Each workload builds a small fixture once, copies it (cp -a) for two sides
and runs the same shell steps on both: once against `kro-host --root DIR
sftp` with its default options, once against OpenSSH's sftp-server on its
own copy. Most steps go through sshfs; others through OpenSSH's sftp and
scp. The outcome of a side is every step's exit code (and the output of the
steps that keep it) and, after the mount is gone, the served tree as the
disk holds it: type, permission bits, owner, link count, size, content,
link text and times (a time older than the side's start exactly, a newer
one as "recent"). A workload passes when both outcomes are the same; else
one line names the workload and each difference follows.

A step is a bash command with these variables:
  W  the side's own folder (W/root is served, W/src holds what is copied in)
  M  the sshfs mount of W/root (relative paths: mounted as "localhost:")
  P  W/root as the side's server names it in a remote path ("" for kro-host)
  SFTP_SERVER  a command for `sftp -D` serving W/root
  SSH  an ssh stand-in for `scp -S` and `sftp -S` serving W/root

Exit code 0 when every workload passes, 1 otherwise, 77 when FUSE is not
usable here (no /dev/fuse, or sshfs cannot mount), which fails the test
under CI=true as any missing peer does. Every wait is bounded.
"""

import argparse
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server"
SKIP = 77
# How long one step (a mount, a command) may take before it counts as hung:
# far beyond what it needs on a loaded machine.
GUARD = 120

# Steps run with fixed commit dates and no user or system git settings, so
# both sides make the same objects.
GIT_ENV = {
    "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
    "GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "tester@localhost",
    "GIT_COMMITTER_NAME": "Tester", "GIT_COMMITTER_EMAIL": "tester@localhost",
    "GIT_AUTHOR_DATE": "1600000000 +0000", "GIT_COMMITTER_DATE": "1600000000 +0000",
}


def sh(cmd, cwd, env=None):
    p = subprocess.run(["bash", "-c", cmd], cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=GUARD)
    if p.returncode != 0:
        raise RuntimeError("fixture step failed: %s: %s" % (cmd, p.stdout.decode(errors="replace")))


def git_fixture(w):
    env = dict(os.environ, **GIT_ENV)
    sh("git init -q -b main src/repo && cd src/repo && mkdir -p lib && "
       "for i in 1 2 3; do echo v$i > README; echo $i > lib/part$i; git add -A; git commit -qm c$i; done && "
       "chmod 755 lib/part1 && git add -A && git commit -qm exec", w, env)


def tar_fixture(w):
    # The archive keeps fixed times: times of "now" would read as recent on
    # one side and as old on the other.
    sh("mkdir -p src/t/a && echo x > src/t/x && ln -s ../x src/t/a/l "
       "&& touch -h -d '2003-04-05 06:07:08' src/t/x src/t/a/l src/t/a && tar cf src/t.tar -C src/t x a "
       "&& rm -rf src/t", w)


def rsync_fixture(w):
    sh("mkdir -p src/tree/sub/deep && echo one > src/tree/sub/one && ln src/tree/sub/one src/tree/sub/two "
       "&& ln src/tree/sub/one src/tree/top && echo s > src/tree/secret && chmod 640 src/tree/secret "
       "&& echo d > src/tree/sub/deep/d "
       "&& touch -d '2001-02-03 04:05:06' src/tree/* src/tree/sub/* src/tree/sub/deep src/tree", w)


def shared_fixture(w):
    sh("mkdir -p src/shared/inner && echo f > src/shared/f && chmod 664 src/shared/f "
       "&& chmod 2775 src/shared src/shared/inner "
       "&& touch -d '2002-03-04 05:06:07' src/shared/f src/shared/inner src/shared", w)


def many_fixture(w):
    # 10 folders of 20 small files.
    for d in range(10):
        folder = os.path.join(w, "src", "many", "d%02d" % d)
        os.makedirs(folder)
        for i in range(20):
            with open(os.path.join(folder, "f%02d" % i), "w") as f:
                f.write("file %d of folder %d\n" % (i, d))


# df -i through the mount against the served volume's own counts, taken
# just before and after (other processes may make and remove files on that
# volume meanwhile): the output says whether each count is the volume's,
# the counts themselves go to standard error.
DF_INODES = r"""
vol() { stat -f -c '%c %d' "$W/root"; }
read t0 f0 <<< "$(vol)"
read t f <<< "$(df -i "$M" | awk 'NR == 2 {print $2, $4}' | tr -- - 0)"
read t1 f1 <<< "$(vol)"
echo "df -i of the mount: $t inodes, $f free; the volume: $t0..$t1 inodes, $f0..$f1 free" >&2
near() { [ "$1" -ge $(( ($2 < $3 ? $2 : $3) - 1000 )) ] && [ "$1" -le $(( ($2 > $3 ? $2 : $3) + 1000 )) ]; }
ok=0
if near "$t" "$t0" "$t1"; then echo "inodes: the volume's"; else echo "inodes: other"; ok=1; fi
if near "$f" "$f0" "$f1"; then echo "free: the volume's"; else echo "free: other"; ok=1; fi
exit $ok
"""


def df_fixture(w):
    write_script(os.path.join(w, "df-i.sh"), DF_INODES)


# Names Linux allows that a Windows path cannot hold, a run of dots, and
# colons (name: content).
ODD_NAMES = ["notes?.txt", "a\\b", 'say "hi"', "x|y", "...", "2024-01-01T10:00:00.log", "ctl\x01name"]


def names_fixture(w):
    """root/proj holds each odd name as a file and in a folder of an odd
    name; W/mirror is an older copy of it with one file more; src/names is
    the same tree, to copy in."""
    for top in ("root/proj", "src/names"):
        for folder in (top, os.path.join(top, "dir|x")):
            os.makedirs(os.path.join(w, folder), exist_ok=True)
            for name in ODD_NAMES:
                with open(os.path.join(w, folder, name), "w") as f:
                    f.write("content of %r\n" % name)
    sh("cp -a root/proj mirror && echo old > mirror/stale && for f in mirror/* mirror/dir*/*; do "
       "[ -f \"$f\" ] && echo older >> \"$f\"; done; touch -d '2000-01-01' mirror mirror/* mirror/dir*/*", w)


def git_names_fixture(w):
    env = dict(os.environ, **GIT_ENV)
    sh("git init -q -b main root/wt && cd root/wt && echo a > 'what?.txt' && echo b > 'back\\slash' && echo c > plain "
       "&& git add -A && git commit -qm names", w, env)


def links_fixture(w):
    # The links are made by the first step: an absolute one must name the
    # side's own folder.
    sh("mkdir -p root/sd && echo 1 > root/sd/in1 && echo 2 > root/sd/in2", w)


def files(*specs):
    """A fixture of files and folders: (path under W, mode), a path ending
    in / is a folder."""
    def make(w):
        for path, mode in specs:
            p = os.path.join(w, path)
            if path.endswith("/"):
                os.makedirs(p, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "w") as f:
                    f.write("a line of %s\n" % os.path.basename(path))
            os.chmod(p, mode)
    return make


class Workload:
    """NAME, a fixture made in W, and steps: a step is a command, or
    (command, "out") when its output is part of the outcome too. IGNORE
    lists prefixes of paths under root/ left out of the tree compared.
    EXPECT, for a step that checks something itself, maps its number to
    the outcome OpenSSH's side must give: a step that measures nothing
    there (a tool that changed its options) fails rather than matching."""

    def __init__(self, name, fixture, steps, sshfs=True, ignore=(), expect=None):
        self.name, self.fixture, self.steps, self.sshfs, self.ignore = name, fixture, steps, sshfs, ignore
        self.expect = expect or {}


WORKLOADS = [
    # git keeps its objects 0444: gc replaces packs and removes loose
    # objects, and rm -rf removes them all.
    Workload("git", git_fixture, [
        "git clone -q --no-local $W/src/repo $M/clone",
        "cd $M/clone && for i in 4 5; do echo v$i > README; git commit -qam c$i; done",
        "git -C $M/clone gc -q",
        ("git -C $M/clone count-objects -v | grep -E '^(count|packs|garbage):'", "out"),
        "git -C $M/clone fsck --no-progress",
        ("git -C $M/clone status --porcelain; git -C $M/clone log --oneline | wc -l", "out"),
        "rm -rf $M/clone",
    ], ignore=("clone/.git/",)),
    # sed -i writes a new file and renames it over the 0444 one.
    Workload("sed-i-readonly", files(("root/ro.txt", 0o444)), ["sed -i s/line/LINE/ $M/ro.txt"]),
    # tar puts a plain 0000 file where a link that climbs with .. goes, and
    # replaces it with the link at the end.
    Workload("tar-dotdot-link", tar_fixture, ["mkdir $M/t && tar xf $W/src/t.tar -C $M/t"]),
    # ln in a subfolder: sshfs sends both paths relative to the home folder.
    Workload("ln-subfolder", files(("root/sub/a", 0o644)), ["cd $M/sub && ln a b", "ln $M/sub/a $M/c"]),
    # rsync -aH keeps hard links, modes, times and owners; a checksum dry
    # run afterwards has nothing to send.
    Workload("rsync-aH", rsync_fixture, [
        "rsync -aH $W/src/tree/ $M/dst/",
        ("rsync -aHc --dry-run -i $W/src/tree/ $M/dst/", "out"),
    ]),
    # touch -d sets exactly the time asked, also the first hours and days
    # after the epoch.
    Workload("touch-epoch", files(("root/t1", 0o644), ("root/t3600", 0o644), ("root/t86400", 0o644),
                                  ("root/t1e9", 0o644)), [
        "touch -d @1 $M/t1", "touch -d @3600 $M/t3600", "touch -d @86400 $M/t86400",
        "touch -d @1000000000 $M/t1e9",
    ]),
    # cp -a gives the copy the owner it already has, and keeps a set-group-id
    # folder's mode.
    Workload("cp-a-setgid", shared_fixture, ["cp -a $W/src/shared $M/"]),
    # rm -f of a pattern that matches nothing: the shell passes it as it is
    # and rm -f is quiet about a name that is not there.
    Workload("rm-f-no-match", files(("root/d/x.c", 0o644)), ["rm -f $M/d/*.o", "rm -f $M/d/missing"]),
    # OpenSSH's sftp ls -la of a 0700 folder: "." and ".." with their own
    # modes and owners.
    Workload("sftp-ls-la-private", files(("root/private/f", 0o600), ("root/private/", 0o700)), [
        ("printf 'cd %s\\nls -la\\n' \"$P/private\" | sftp -q -b - -D $SFTP_SERVER | awk 'NF > 8 {print $1, $3, $4, $NF}'",
         "out"),
    ], sshfs=False),
    # scp -p keeps the mode and time of a 0640 file, in the SFTP protocol
    # and in the legacy one.
    Workload("scp-p-mode", files(("src/secret", 0o640)), [
        "scp -q -p -S $SSH $W/src/secret x:$P/secret-sftp",
        "scp -q -O -p -S $SSH $W/src/secret x:$P/secret-legacy",
    ], sshfs=False),
    # rm -rf of a tree right after copying it in: every remove meets
    # uploads the server may still be noting.
    Workload("rm-rf-after-copy", many_fixture, ["cp -r $W/src/many $M/", "rm -rf $M/many"]),
    # mv -T of a folder over an empty folder replaces it, as rename(2)
    # does; over a folder that is not empty it fails and says why.
    Workload("mv-T-folder", files(("root/dir/f", 0o644), ("root/dir2/g", 0o644), ("root/empty/", 0o755),
                                  ("root/full/h", 0o644)), [
        "mv -T $M/dir $M/empty",
        ("mv -T $M/dir2 $M/full 2>&1 | sed 's/.*: //'; exit ${PIPESTATUS[0]}", "out"),
    ]),
    # scp -r downloads a 0750 folder with a 0640 file and a 0755 script in
    # their own modes: exactly with -p, less the umask without it; in the
    # SFTP protocol and in the legacy one. The modes that arrive are the
    # outcome.
    Workload("scp-download-modes", files(("root/pack/secret", 0o640), ("root/pack/tool.sh", 0o755),
                                         ("root/pack/", 0o750)),
             ["mkdir $W/dl"] +
             ["scp -q -r %s -S $SSH x:$P/pack $W/dl/pack%s" % (opts, opts.replace(" ", ""))
              for opts in ("-p", "", "-O -p", "-O")] +
             [("cd $W/dl && find . -mindepth 1 | sort | xargs stat -c '%a %n'", "out")],
             sshfs=False),
    # Names that Windows would read as other paths act on nothing else: a
    # "\" is no separator and a run of dots no step. echo > x\y makes the
    # file named x\y and leaves x/y as it is, and rm -rf of par/keep\..
    # and keep/... removes nothing.
    Workload("windows-path-forms", files(("root/x/y", 0o644), ("root/par/keep/k", 0o644), ("root/keep/file", 0o644)), [
        "echo NEW > \"$M\"/'x\\y'",
        ("cat $M/x/y", "out"),
        "rm -rf \"$M\"/'par/keep\\..'",
        "rm -rf $M/keep/...",
    ]),
    # The same through OpenSSH's sftp: rm, rmdir and rename of names that
    # end in "..." find nothing and leave f, empty and sub as they are.
    Workload("sftp-dots-names", files(("root/f", 0o644), ("root/empty/", 0o755), ("root/sub/s", 0o644)), [
        "printf -- '-rm %s\\n-rmdir %s\\n-rename %s %s\\n' \"$P/f/...\" \"$P/empty/...\" \"$P/sub/...\" "
        "\"$P/renamed\" | sftp -q -b - -D $SFTP_SERVER >/dev/null 2>&1",
    ], sshfs=False),
    # Every name Linux allows is served as itself: rsync -a --delete of a
    # served tree into an older mirror leaves a true copy (odd names and
    # all, nothing but the stale file removed), and rsync -a copies such
    # names in.
    Workload("rsync-odd-names", names_fixture, [
        "rsync -a --delete $M/proj/ $W/mirror/",
        ("diff -r $W/root/proj $W/mirror && cd $W/mirror && find . | LC_ALL=C sort | cat -v", "out"),
        "rsync -a $W/src/names/ $M/up/",
    ]),
    # git status of a work tree on the server that holds such names: clean,
    # and adding everything changes nothing.
    Workload("git-odd-names", git_names_fixture, [
        ("git -C $M/wt status --porcelain", "out"),
        ("git -C $M/wt add -A && git -C $M/wt status --porcelain", "out"),
    ], ignore=("wt/.git/",)),
    # sync FILE flushes the file through a handle opened for reading
    # (fsync@openssh.com through sshfs), after a write too.
    Workload("sync-file", files(("root/f", 0o644)), ["sync $M/f", "echo more >> $M/f && sync $M/f"]),
    # OpenSSH's sftp ls -l of a link to a folder with "/" or "/." after it
    # lists the folder, the link's text absolute or relative.
    Workload("sftp-ls-link-slash", links_fixture, [
        "ln -s $W/root/sd $W/root/abs && ln -s sd $W/root/rel",
        ("for p in abs/ abs/. rel/; do echo \"== $p\"; printf 'ls -l %s\\n' \"$P/$p\" "
         "| sftp -q -b - -D $SFTP_SERVER 2>/dev/null | awk 'NF > 8 {n = split($NF, a, \"/\"); print $1, a[n]}'; done",
         "out"),
    ], sshfs=False),
    # sftp put to a path that ends in "/", after a file or nothing: no file
    # is made and the same answer comes back.
    Workload("sftp-put-slash", files(("root/f", 0o644), ("src/up", 0o644)), [
        ("for p in f/ nx/; do printf 'put %s %s\\n' \"$W/src/up\" \"$P/$p\" | sftp -q -b - -D $SFTP_SERVER 2>&1 "
         "| sed -n 's/^dest open .*\": //p'; done", "out"),
    ], sshfs=False),
    # df -i through sshfs counts the served volume's inodes.
    Workload("df-i", df_fixture, [("bash $W/df-i.sh", "out")],
             expect={1: (0, "inodes: the volume's\nfree: the volume's\n")}),
]

# An ssh stand-in for OpenSSH's side: the sftp subsystem is sftp-server, a
# command (scp -t / scp -f) runs in a shell, both in the served folder.
OPENSSH_SSH = """#!/bin/sh
sub=0
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; break ;;
    -s) sub=1; shift ;;
    -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift
cd %(root)s || exit 255
[ $sub = 1 ] && exec %(server)s
exec sh -c "$*"
"""


class Side:
    """One server over its own copy of a workload's fixture."""

    def __init__(self, name, w, host):
        self.name, self.w, self.root = name, w, os.path.join(w, "root")
        self.serve = os.path.join(w, "serve")
        if host:
            server, prefix = "%s --root %s sftp" % (host, self.root), ""
            ssh = os.path.join(os.path.dirname(host), "kro-ssh")
        else:
            server, prefix = OPENSSH_SFTP_SERVER, self.root
            ssh = os.path.join(w, "ssh")
            write_script(ssh, OPENSSH_SSH % {"root": self.root, "server": OPENSSH_SFTP_SERVER})
        write_script(self.serve, "#!/bin/sh\ncd %s || exit 255\nexec %s\n" % (self.root, server))
        self.mount = os.path.join(w, "mnt")
        self.env = dict(os.environ, W=w, M=self.mount, P=prefix, SFTP_SERVER=self.serve, SSH=ssh,
                        KRO_HOST_OPTS="--root %s" % self.root, LC_ALL="C", **GIT_ENV)
        self.mounted = False

    def mount_sshfs(self):
        """Mounts W/root on M; the error text when sshfs fails."""
        os.makedirs(self.mount)
        p = subprocess.run(["sshfs", "-o", "ssh_command=" + self.serve, "localhost:", self.mount],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=GUARD)
        if p.returncode != 0:
            return p.stdout.decode(errors="replace").strip() or "sshfs exit %d" % p.returncode
        self.mounted = True
        return None

    def unmount(self):
        if self.mounted:
            self.mounted = False
            fuse = shutil.which("fusermount3") or "fusermount"
            p = subprocess.run([fuse, "-u", self.mount], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            if p.returncode != 0:
                # Still busy (a step left a process in it): detach it.
                subprocess.run([fuse, "-u", "-z", self.mount], timeout=30)

    def run(self, workload):
        """The outcome: {key: value} of the steps and the served tree, and
        the output of each step that failed (to explain a difference)."""
        outcome, notes = {}, []
        # Fixtures are older than this (see run_workload), and a server may
        # keep whole seconds only.
        start = (time.time_ns() // 10**9 - 1) * 10**9
        try:
            for i, step in enumerate(workload.steps, 1):
                cmd, keep = (step, False) if isinstance(step, str) else (step[0], True)
                key = "step %d `%s`" % (i, cmd)
                try:
                    p = subprocess.run(["bash", "-c", cmd], cwd=self.w, env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=GUARD, preexec_fn=lambda: os.umask(0o022))
                    out = p.stdout.decode(errors="replace").replace(self.w, "$W")
                    err = p.stderr.decode(errors="replace").replace(self.w, "$W")
                    outcome[key] = (p.returncode, out) if keep else p.returncode
                    if p.returncode != 0:
                        last = err.strip().splitlines()[-4:]
                        notes.append("%s: step %d exit %d: %s" % (self.name, i, p.returncode, "\n      ".join(last)))
                except subprocess.TimeoutExpired:
                    outcome[key] = "timed out"
        finally:
            self.unmount()
        outcome.update(tree(self.root, start, workload.ignore))
        return outcome, notes


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def tree(root, start, ignore):
    """Each path under ROOT with what a user sees of it."""
    seen = {}
    paths = [root]
    for folder, dirs, names in os.walk(root):
        paths += [os.path.join(folder, name) for name in dirs + names]
    for path in paths:
        rel = os.path.relpath(path, root)
        if any(rel.startswith(i) for i in ignore):
            continue
        st = os.lstat(path)
        when = "recent" if st.st_mtime_ns >= start else "%d.%09d" % divmod(st.st_mtime_ns, 10**9)
        owner = "%d:%d" % (st.st_uid, st.st_gid)
        if stat.S_ISLNK(st.st_mode):
            # An absolute text names the side's own folder as $W.
            text = os.readlink(path).replace(os.path.dirname(root), "$W")
            what = "link -> %s %s" % (text, owner)
        elif stat.S_ISDIR(st.st_mode):
            what = "dir %04o %s links %d mtime %s" % (stat.S_IMODE(st.st_mode), owner, st.st_nlink, when)
        else:
            try:
                with open(path, "rb") as f:
                    digest = hashlib.sha1(f.read()).hexdigest()[:12]
            except PermissionError:
                digest = "unreadable"
            what = "file %04o %s links %d size %d sha1 %s mtime %s" % (
                stat.S_IMODE(st.st_mode), owner, st.st_nlink, st.st_size, digest, when)
        seen["tree %s" % rel] = what
    return seen


def fuse_usable(work):
    """None when sshfs mounts here; else why not."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    w = tempfile.mkdtemp(prefix="probe-", dir=work)
    os.makedirs(os.path.join(w, "root"))
    side = Side("probe", w, None)
    try:
        return side.mount_sshfs()
    finally:
        side.unmount()


def run_workload(workload, host, work):
    template = os.path.join(work, workload.name, "template")
    os.makedirs(os.path.join(template, "root"))
    os.makedirs(os.path.join(template, "src"))
    workload.fixture(template)
    # What the fixture made just now gets an old time: a step's change to
    # "now" shows as "recent", and times a step keeps or sets as they are.
    for folder, dirs, names in os.walk(template):
        for name in dirs + names:
            path = os.path.join(folder, name)
            if os.lstat(path).st_mtime > time.time() - 600:
                os.utime(path, (1234567890, 1234567890), follow_symlinks=False)
    os.utime(template, (1234567890, 1234567890))
    outcomes, notes = [], []
    for name, server in (("kro-host", host), ("sftp-server", None)):
        w = os.path.join(work, workload.name, name)
        subprocess.run(["cp", "-a", template, w], check=True, timeout=60)
        side = Side(name, w, server)
        try:
            if workload.sshfs:
                error = side.mount_sshfs()
                if error:
                    return ["%s: sshfs did not mount: %s" % (name, error)]
            outcome, side_notes = side.run(workload)
        finally:
            side.unmount()
        outcomes.append(outcome)
        notes += side_notes
    ours, theirs = outcomes
    wrong = []
    for i, want in sorted(workload.expect.items()):
        step = workload.steps[i - 1]
        key = "step %d `%s`" % (i, step if isinstance(step, str) else step[0])
        if theirs.get(key) != want:
            wrong.append("%s: sftp-server %r, expected %r" % (key, theirs.get(key, "missing"), want))
    if wrong:
        return wrong + notes
    diffs = ["%s: kro-host %r, sftp-server %r" % (k, ours.get(k, "missing"), theirs.get(k, "missing"))
             for k in sorted(set(ours) | set(theirs), key=lambda k: (not k.startswith("step"), k))
             if ours.get(k, "missing") != theirs.get(k, "missing")]
    return diffs + (notes if diffs else [])


def main():
    ap = argparse.ArgumentParser(description="Everyday tools on kro-host and on OpenSSH's sftp-server")
    ap.add_argument("host", help="the kro-host to test")
    ap.add_argument("--only", action="append", choices=[w.name for w in WORKLOADS], help="run only this workload")
    ap.add_argument("--part", metavar="K/N", help="run only the workloads whose place in the list is K modulo N "
                    "(ctest runs the parts side by side, each far within its time-out)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder (its path is printed)")
    args = ap.parse_args()
    part, parts = (int(n) for n in args.part.split("/")) if args.part else (0, 1)
    host = os.path.abspath(args.host)
    if not os.access(host, os.X_OK):
        print("FAIL: %s is not an executable" % host)
        return 1
    # Out of time: the exception unwinds through every unmount.
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError("out of time after 540 s")))
    signal.alarm(540)
    work = tempfile.mkdtemp(prefix="kro-user-tools-")
    failed = []
    try:
        for tool in ("sshfs", OPENSSH_SFTP_SERVER, "git", "rsync"):
            if not shutil.which(tool):
                print("FAIL: %s is not installed (scripts/setup installs it)" % tool)
                return 1
        why = fuse_usable(work)
        if why:
            if os.environ.get("CI") == "true":
                print("FAIL: FUSE is not usable here: %s (a missing peer fails the test under CI=true; "
                      "scripts/setup prepares it)" % why)
                return 1
            print("SKIP: FUSE is not usable here: %s" % why)
            return SKIP
        for place, workload in enumerate(WORKLOADS):
            if args.only and workload.name not in args.only or place % parts != part:
                continue
            t = time.monotonic()
            diffs = run_workload(workload, host, work)
            if diffs:
                failed.append(workload.name)
                print("FAIL %s: kro-host and sftp-server differ (%.1f s):" % (workload.name, time.monotonic() - t))
                for d in diffs:
                    print("    " + d)
            else:
                print("ok   %s (%.1f s)" % (workload.name, time.monotonic() - t))
            sys.stdout.flush()
    finally:
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failed:
        print("%d workloads differ: %s" % (len(failed), " ".join(failed)))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

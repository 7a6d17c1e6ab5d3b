#!/usr/bin/python3
"""`rm -rf` through sshfs of files copied in just before, against OpenSSH's
sftp-server in the same run.

  bench/sshfs_rm_after_copy.py [--files N] [--parallel N] [--rounds N] \
      [--median] [--peer /usr/lib/openssh/sftp-server] [--base 'OTHER-COMMAND'] \
      [--only TEXT] -- SERVER-COMMAND...

The word ROOT in a server command stands for the served folder, which is
also its start directory (for example: build/kro-host --root ROOT sftp).
Each server is mounted with sshfs (`-o ssh_command=` a script that starts
the server in the folder; no sshd), with sshfs's default options.

Rows:
  rm -rf N files after cp -r   `cp -r` of a folder of N files of 4 KiB into
                               the mount, then `rm -rf` of it, timed alone
  P x rm -rf in parallel       P such folders copied in at once, then P
                               `rm -rf` at once, timed from the first start
                               to the last end
  rm -rf N files, no uploads   the same folder put on the disk before the
                               mount: the removal alone, with no upload
                               held (the cost of a removal itself)

The removal follows the copy at once, so every file removed is one whose
upload the server may still hold for its upload notices. After each
session the served folder must be empty: a fast removal that left files
is no result. Each row prints both times (best of the rounds, or their
median with --median) and the ratio peer / ours: above 1 means the server
under test is faster; below each, the same for the server's CPU time
during the removal (its process and their descendants; steadier than the
wall time on a busy machine). --base runs a second build in the same rounds (its
time and base / ours are printed as well). Nothing here is a pass/fail
test.
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def server_cpu(pid):
    """CPU seconds (user + system) of the process PID and its live
    descendants so far."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        if p in parents:
            total += parents[p][1]
        todo += [c for c, (parent, _) in parents.items() if parent == p]
    return total / os.sysconf("SC_CLK_TCK")


def session(work, server, src, copies, through_mount=True):
    """Mounts a fresh root served by SERVER, copies SRC into it COPIES times
    at once (through the mount, or onto the disk before the mount), then
    removes the copies at once through the mount; returns the seconds of
    the removal and the server's CPU seconds during it."""
    root = os.path.join(work, "root")
    mnt = os.path.join(work, "mnt")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    os.makedirs(mnt, exist_ok=True)
    if not through_mount:
        for i in range(copies):
            shutil.copytree(src, os.path.join(root, "copy%d" % i))
    serve = os.path.join(work, "serve")
    cmd = " ".join(shlex.quote(root if w == "ROOT" else w) for w in server)
    pid_file = os.path.join(work, "server.pid")
    write_script(serve, "#!/bin/sh\ncd %s || exit 255\necho $$ > %s\nexec %s\n"
                 % (shlex.quote(root), shlex.quote(pid_file), cmd))
    os.sync()
    p = subprocess.run(["sshfs", "-o", "ssh_command=" + serve, "localhost:", mnt], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    if p.returncode != 0:
        raise RuntimeError("sshfs did not mount: %s" % p.stdout.decode(errors="replace").strip())
    try:
        targets = [os.path.join(mnt, "copy%d" % i) for i in range(copies)]
        procs = [subprocess.Popen(["cp", "-r", src, t]) for t in targets if through_mount]
        for c in procs:
            if c.wait(timeout=600) != 0:
                raise RuntimeError("cp -r failed")
        with open(pid_file) as f:
            pid = int(f.read())
        cpu = server_cpu(pid)
        start = time.perf_counter()
        procs = [subprocess.Popen(["rm", "-rf", t]) for t in targets]
        for c in procs:
            if c.wait(timeout=600) != 0:
                raise RuntimeError("rm -rf failed")
        took = time.perf_counter() - start
        cpu = server_cpu(pid) - cpu
    finally:
        fuse = shutil.which("fusermount3") or "fusermount"
        if subprocess.run([fuse, "-u", mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=30).returncode != 0:
            subprocess.run([fuse, "-u", "-z", mnt], timeout=30)
    left = os.listdir(root)
    if left:
        raise RuntimeError("rm -rf left %s in the served folder" % ", ".join(sorted(left)[:5]))
    return took, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--median", action="store_true",
                    help="keep the median of the rounds instead of the best (a machine shared with other work)")
    ap.add_argument("--peer", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--base", default=None, help="a second server command to compare with, in the same rounds")
    ap.add_argument("--only", action="append", default=[], help="run only the rows whose name contains this text")
    ap.add_argument("--workdir", default=None, help="folder for the scratch data (default: a temporary one)")
    ap.add_argument("server", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ours = a.server[1:] if a.server[:1] == ["--"] else a.server
    if not ours:
        ap.error("the server command is missing")
    if not shutil.which("sshfs"):
        print("sshfs is not installed (scripts/setup installs it)")
        return 1
    servers = [("ours", ours), ("peer", [a.peer, "-d", "ROOT"])]
    if a.base:
        servers.append(("base", shlex.split(a.base)))

    work = tempfile.mkdtemp(prefix="kro-bench-rm-", dir=a.workdir)
    try:
        src = os.path.join(work, "many")
        os.makedirs(src)
        for i in range(a.files):
            with open(os.path.join(src, "f%05d" % i), "wb") as f:
                f.write(os.urandom(4096))
        rows = []
        for name, copies, through_mount in (("rm -rf %d files after cp -r" % a.files, 1, True),
                                            ("%d x rm -rf in parallel" % a.parallel, a.parallel, True),
                                            ("rm -rf %d files, no uploads" % a.files, 1, False)):
            if a.only and not any(o in name for o in a.only):
                continue
            times = {label: [] for label, _ in servers}
            # The servers take turns within each round, so that a change in
            # the machine's load falls on all of them alike.
            for _ in range(a.rounds):
                for label, server in servers:
                    side = os.path.join(work, label)
                    os.makedirs(side, exist_ok=True)
                    times[label].append(session(side, server, src, copies, through_mount))
            keep = statistics.median_low if a.median else min
            rows.append((name, {label: keep([t[0] for t in ts]) for label, ts in times.items()},
                         {label: [t[0] for t in ts] for label, ts in times.items()}))
            rows.append(("    server CPU s", {label: keep([t[1] for t in ts]) for label, ts in times.items()},
                         {label: [t[1] for t in ts] for label, ts in times.items()}))

        head = "%-36s %10s %10s %8s" % ("row", "ours", "OpenSSH", "ratio")
        if a.base:
            head += " %10s %9s" % ("base", "base/ours")
        print(head)
        for name, t, all_times in rows:
            line = "%-36s %10.3f %10.3f %7.2fx" % (name, t["ours"], t["peer"], t["peer"] / t["ours"])
            if a.base:
                line += " %10.3f %8.2fx" % (t["base"], t["base"] / t["ours"])
            print(line)
            print("    rounds: " + "; ".join("%s %s" % (label, " ".join("%.3f" % x for x in ts))
                                             for label, ts in all_times.items()))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

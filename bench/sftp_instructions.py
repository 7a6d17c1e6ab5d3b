#!/usr/bin/python3
"""Instructions per SFTP request, counted by valgrind's callgrind, for the
server under test and OpenSSH's sftp-server in the same run: the rows of
sftp_latency.py (the same requests, sent one after another). Unlike times,
the counts hardly move with the machine's load, so a change that saves work
shows even on a busy machine. They count user-space instructions only: the
system calls and the wake-ups between threads are not in them.

  bench/sftp_instructions.py [--count N] [--only ROW] [--peer PATH] \\
      -- build/kro-host --root ROOT sftp

The server command must start kro-host (ROOT stands for the served folder);
the process it starts runs under callgrind (through kro-host's --exe, with
the name the process expects to be started under), kro-host itself does
not. Each row runs twice, with its requests and with none, and the
difference is divided by the number of requests (a cycle of several
requests counts as one, as in sftp_latency.py). The file provider uses its
thread engine here (KRO_DISK_IO=threads): callgrind does not follow
io_uring. Nothing here is a pass/fail test.

Two more rows count a whole transfer of many small files by OpenSSH's sftp
client (sftp -D, its own pipelining), per file: "get-r" downloads a folder
of --files files of 4 KiB, "put-r" uploads one, each less a session that
moves an empty folder. --workdir puts the files on another file system
(for example /dev/shm for tmpfs).
"""

import argparse
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("sftp_latency", os.path.join(HERE, "sftp_latency.py"))
lat = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lat)

# The name the process checks it was started under.
PROCESS_NAME = "TssSubsys"


def make_root(work):
    root = tempfile.mkdtemp(prefix="root-", dir=work)
    os.makedirs(os.path.join(root, "d4"))
    with open(os.path.join(root, "f0"), "wb") as f:
        f.write(b"x")
    with open(os.path.join(root, "f4k"), "wb") as f:
        f.write(b"y" * 4096)
    for k in range(4):
        open(os.path.join(root, "d4", "e%d" % k), "wb").close()
    return root


def total_instructions(out):
    total = 0
    for path in glob.glob(os.path.join(out, "cg.*")):
        with open(path) as f:
            m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
        if m:
            total += int(m.group(1))
    return total


def count(row, cycles, cmd, work, wrapper):
    """Instructions of one session with `cycles` cycles of the row."""
    root = make_root(work)
    out = tempfile.mkdtemp(prefix="cg-", dir=work)
    argv = [root if w == "ROOT" else w for w in cmd]
    os.environ["CG_OUT"] = out  # the wrapper's output folder
    callgrind = ["valgrind", "-q", "--tool=callgrind", "--log-file=%s/vg.%%p" % out,
                 "--callgrind-out-file=%s/cg.%%p" % out]
    if wrapper:
        argv = argv[:1] + ["--exe", wrapper] + argv[1:]
    else:
        argv = callgrind + argv
    if cycles:
        lat.run_row(row, argv, cycles, b"t")
    else:
        lat.Session(argv).close()
    n = total_instructions(out)
    shutil.rmtree(out)
    shutil.rmtree(root)
    return n


# Rows of a whole recursive transfer by OpenSSH's sftp client.
MANY_ROWS = ("get-r", "put-r")


def count_many(row, files, cmd, work, wrapper, where):
    """Instructions of one sftp session that downloads (get-r) or uploads
    (put-r) a folder of `files` files of 4 KiB."""
    root = tempfile.mkdtemp(prefix="root-", dir=where)
    local = tempfile.mkdtemp(prefix="local-", dir=where)
    out = tempfile.mkdtemp(prefix="cg-", dir=work)
    src = os.path.join(root if row == "get-r" else local, "many")
    os.makedirs(src)
    for i in range(files):
        with open(os.path.join(src, "f%05d" % i), "wb") as f:
            f.write(os.urandom(4096))
    argv = [root if w == "ROOT" else w for w in cmd]
    if os.path.exists(argv[0]):
        argv[0] = os.path.abspath(argv[0])  # sftp runs it from the local folder
    os.environ["CG_OUT"] = out
    if wrapper:
        argv = argv[:1] + ["--exe", wrapper] + argv[1:]
    else:
        argv = ["valgrind", "-q", "--tool=callgrind", "--log-file=%s/vg.%%p" % out,
                "--callgrind-out-file=%s/cg.%%p" % out] + argv
    batch = os.path.join(local, "batch")
    with open(batch, "w") as f:
        f.write("get -r many got\n" if row == "get-r" else "put -r many\n")
    server = " ".join("'%s'" % w for w in argv)
    r = subprocess.run(["sftp", "-q", "-b", batch, "-D", server], cwd=local, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=1800)
    if r.returncode != 0:
        raise RuntimeError("sftp failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-400:]))
    moved = os.path.join(local, "got") if row == "get-r" else os.path.join(root, "many")
    if len(os.listdir(moved)) != files:
        raise RuntimeError("%s: %d of %d files moved" % (row, len(os.listdir(moved)), files))
    n = total_instructions(out)
    for d in (out, root, local):
        shutil.rmtree(d)
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000, help="requests per row (cycles: a quarter)")
    ap.add_argument("--peer", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--process", default=None, help="the process kro-host starts (default: KroServer64 beside it)")
    ap.add_argument("--only", action="append", default=[], help="run only these rows")
    ap.add_argument("--files", type=int, default=200, help="files of the get-r and put-r rows")
    ap.add_argument("--workdir", default=None, help="folder for the files of the get-r and put-r rows")
    ap.add_argument("server", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ours = a.server[1:] if a.server[:1] == ["--"] else a.server
    if not ours or "kro-host" not in os.path.basename(ours[0]):
        ap.error("the server command must start kro-host")
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed")
    process = a.process or os.path.join(os.path.dirname(os.path.abspath(shutil.which(ours[0]) or ours[0])),
                                        "KroServer64")
    os.environ["KRO_DISK_IO"] = "threads"
    work = tempfile.mkdtemp(prefix="kro-instr-")
    try:
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        os.symlink(os.path.abspath(process), os.path.join(bindir, PROCESS_NAME))
        wrapper = os.path.join(work, "process-under-callgrind")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nPATH=%s:$PATH exec valgrind -q --tool=callgrind --log-file="$CG_OUT/vg.%%p" '
                    '--callgrind-out-file="$CG_OUT/cg.%%p" %s "$@"\n' % (bindir, PROCESS_NAME))
        os.chmod(wrapper, 0o755)
        print("%-6s %14s %14s %8s" % ("row", "ours", "OpenSSH", "ours/peer"))
        for row in [r for r in lat.ROWS if not a.only or r in a.only]:
            cycles = max(1, a.count // lat.ROWS[row])
            per = {}
            for name, cmd, wrap in (("ours", ours, wrapper), ("peer", [a.peer, "-d", "ROOT"], None)):
                per[name] = (count(row, cycles, cmd, work, wrap) - count(row, 0, cmd, work, wrap)) / cycles
            print("%-6s %14.0f %14.0f %8.2f" % (row, per["ours"], per["peer"], per["ours"] / per["peer"]))
        for row in [r for r in MANY_ROWS if not a.only or r in a.only]:
            per = {}
            for name, cmd, wrap in (("ours", ours, wrapper), ("peer", [a.peer, "-d", "ROOT"], None)):
                per[name] = (count_many(row, a.files, cmd, work, wrap, a.workdir or work) -
                             count_many(row, 0, cmd, work, wrap, a.workdir or work)) / a.files
            print("%-6s %14.0f %14.0f %8.2f" % (row, per["ours"], per["peer"], per["ours"] / per["peer"]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

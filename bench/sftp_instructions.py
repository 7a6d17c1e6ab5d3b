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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000, help="requests per row (cycles: a quarter)")
    ap.add_argument("--peer", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--process", default=None, help="the process kro-host starts (default: KroServer64 beside it)")
    ap.add_argument("--only", action="append", default=[], help="run only these rows")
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
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

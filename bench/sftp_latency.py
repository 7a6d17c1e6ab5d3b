#!/usr/bin/python3
"""Round-trip time of single SFTP requests sent one after another, the way
OpenSSH's sftp client sends the small-file work of put -r and get -r, for
the server under test, OpenSSH's sftp-server and optionally a second build,
all in the same run (rounds interleaved, best round kept, or the median
with --median).

  bench/sftp_latency.py [--count N] [--rounds N] [--peer PATH] \
      [--base 'OTHER-COMMAND'] [--only ROW] -- SERVER-COMMAND...

The word ROOT in a server command stands for the served folder, which must
be its start directory (for example: build/kro-host --root ROOT sftp).

Rows (microseconds per request or per cycle):
  stat   STAT of one file
  owc    OPEN (create) + WRITE 4 KiB + CLOSE of a new file
  orc    OPEN + READ 4 KiB + READ at the end + CLOSE of an existing file
  dir    OPENDIR + READDIR + READDIR (end) + CLOSE of a folder of 4 entries
  mkdir  MKDIR of a new folder
Each row prints the time of every server and the ratio peer / ours (above 1
means the server under test is faster). With --cpu each row also prints the
CPU time (user + system) per request of every process of each server (the
command's process and its descendants, by name), best round kept; pin the
run to one CPU (taskset) for steady figures. Nothing here is a pass/fail test.
"""

import argparse
import os
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time


TICK_US = 1e6 / os.sysconf("SC_CLK_TCK")


def tree_cpu(pid):
    """CPU ticks (user + system) of a process and its descendants, by name."""
    out = {}
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/stat" % p) as f:
                st = f.read()
            name = st[st.index("(") + 1:st.rindex(")")]
            fields = st[st.rindex(")") + 2:].split()
            out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    todo += [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            pass
    return out


def pkt(t, body):
    return struct.pack(">IB", len(body) + 1, t) + body


def sstr(b):
    return struct.pack(">I", len(b)) + b


class Session:
    def __init__(self, cmd):
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  bufsize=0)
        self.send(pkt(1, struct.pack(">I", 3)))
        self.reply()

    def send(self, b):
        self.p.stdin.write(b)

    def reply(self):
        h = b""
        while len(h) < 4:
            c = self.p.stdout.read(4 - len(h))
            if not c:
                raise RuntimeError("the server closed its output")
            h += c
        n = struct.unpack(">I", h)[0]
        b = b""
        while len(b) < n:
            c = self.p.stdout.read(n - len(b))
            if not c:
                raise RuntimeError("the server closed its output")
            b += c
        return b

    def call(self, t, body, want):
        self.send(pkt(t, body))
        r = self.reply()
        if r[0] != want and not (want == 101 and r[0] == 101):
            raise RuntimeError("request %d answered with type %d: %r" % (t, r[0], r[:40]))
        if r[0] == 101 and want == 101:
            code = struct.unpack(">I", r[5:9])[0]
            if code not in (0, 1):
                raise RuntimeError("request %d answered with status %d" % (t, code))
        return r

    def handle(self, t, body):
        r = self.call(t, body, 102)
        return r[9:9 + struct.unpack(">I", r[5:9])[0]]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def run_row(row, cmd, n, tag, cpu=None):
    s = Session(cmd)
    rid = 10
    try:
        cpu_start = tree_cpu(s.p.pid) if cpu is not None else None
        start = time.perf_counter()
        for i in range(n):
            rid += 1
            if row == "stat":
                s.call(17, struct.pack(">I", rid) + sstr(b"f0"), 105)
            elif row == "owc":
                h = s.handle(3, struct.pack(">I", rid) + sstr(b"%s-w%d" % (tag, i)) + struct.pack(">II", 0x1a, 0))
                s.call(6, struct.pack(">I", rid) + sstr(h) + struct.pack(">Q", 0) + sstr(b"x" * 4096), 101)
                s.call(4, struct.pack(">I", rid) + sstr(h), 101)
            elif row == "orc":
                h = s.handle(3, struct.pack(">I", rid) + sstr(b"f4k") + struct.pack(">II", 0x1, 0))
                s.call(5, struct.pack(">I", rid) + sstr(h) + struct.pack(">QI", 0, 32768), 103)
                s.call(5, struct.pack(">I", rid) + sstr(h) + struct.pack(">QI", 4096, 32768), 101)
                s.call(4, struct.pack(">I", rid) + sstr(h), 101)
            elif row == "dir":
                h = s.handle(11, struct.pack(">I", rid) + sstr(b"d4"))
                s.call(12, struct.pack(">I", rid) + sstr(h), 104)
                s.call(12, struct.pack(">I", rid) + sstr(h), 101)
                s.call(4, struct.pack(">I", rid) + sstr(h), 101)
            elif row == "mkdir":
                s.call(14, struct.pack(">I", rid) + sstr(b"%s-m%d" % (tag, i)) + struct.pack(">I", 0), 101)
        us = (time.perf_counter() - start) / n * 1e6
        if cpu is not None:
            for name, ticks in tree_cpu(s.p.pid).items():
                cpu[name] = (ticks - cpu_start.get(name, 0)) * TICK_US / n
        return us
    finally:
        s.close()


ROWS = {"stat": 1, "owc": 4, "orc": 4, "dir": 4, "mkdir": 1}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=4000, help="requests per row and round (cycles: a quarter)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--median", action="store_true",
                    help="keep the median of the rounds instead of the best (a machine shared with other work)")
    ap.add_argument("--peer", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--base", default=None, help="a second server command to compare with, in the same rounds")
    ap.add_argument("--only", action="append", default=[], help="run only these rows")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--cpu", action="store_true", help="also print CPU time per request of each server's processes")
    ap.add_argument("server", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ours = a.server[1:] if a.server[:1] == ["--"] else a.server
    if not ours:
        ap.error("the server command is missing")
    servers = [("ours", ours), ("peer", [a.peer, "-d", "ROOT"])]
    if a.base:
        servers.append(("base", shlex.split(a.base)))
    rows = [r for r in ROWS if not a.only or r in a.only]
    work = tempfile.mkdtemp(prefix="kro-lat-", dir=a.workdir)
    try:
        best = {}
        best_cpu = {}
        for rnd in range(a.rounds):
            for row in rows:
                for name, cmd in servers:
                    root = os.path.join(work, "%s-%s-%d" % (name, row, rnd))
                    os.makedirs(os.path.join(root, "d4"))
                    with open(os.path.join(root, "f0"), "wb") as f:
                        f.write(b"x")
                    with open(os.path.join(root, "f4k"), "wb") as f:
                        f.write(b"y" * 4096)
                    for k in range(4):
                        open(os.path.join(root, "d4", "e%d" % k), "wb").close()
                    argv = [root if w == "ROOT" else w for w in cmd]
                    cpu = {} if a.cpu else None
                    us = run_row(row, argv, max(1, a.count // ROWS[row]), name.encode(), cpu)
                    best.setdefault((row, name), []).append(us)
                    for comm, c in (cpu or {}).items():
                        best_cpu.setdefault((row, name, comm), []).append(c)
                    shutil.rmtree(root)
        keep = statistics.median_low if a.median else min
        best = {k: keep(v) for k, v in best.items()}
        best_cpu = {k: keep(v) for k, v in best_cpu.items()}
        load = os.getloadavg()
        print("load %.2f %.2f %.2f, %s of %d rounds, microseconds" % (load + ("median" if a.median else "best", a.rounds)))
        for row in rows:
            ours_us, peer_us = best[(row, "ours")], best[(row, "peer")]
            line = "%-6s ours %8.1f  peer %8.1f  peer/ours %5.2f" % (row, ours_us, peer_us, peer_us / ours_us)
            if a.base:
                base_us = best[(row, "base")]
                line += "  base %8.1f  base/ours %5.2f" % (base_us, base_us / ours_us)
            print(line)
            if a.cpu:
                for name, _ in servers:
                    procs = sorted((k[2], c) for k, c in best_cpu.items() if k[:2] == (row, name))
                    print("       cpu us/request %-4s %s" % (name, "  ".join("%s %.1f" % p for p in procs)))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

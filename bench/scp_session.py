#!/usr/bin/python3
"""Whole SCP sessions (legacy protocol, `scp -O`) against two servers in the
same run: the server under test through kro-ssh, and OpenSSH's own scp
server side (`scp -t` / `scp -f`, run locally by an -S wrapper that stands
in for ssh), both driven by OpenSSH's scp client over the same data.

  bench/scp_session.py [--size-mib N] [--files N] [--rounds N] \
      [--base OTHER-KRO-SSH] -- KRO-SSH

KRO-SSH is the kro-ssh program (build/kro-ssh); the served folder is passed
to it through KRO_HOST_OPTS. --base runs a second build's kro-ssh in the
same rounds (its times and base/ours are printed as well), so that a change
is measured against the build before it on the same machine load.

Rows: put and get of one large file, put -r and get -r of a folder of many
4 KiB files. Each row prints both times (best of the rounds, or
their median with --median) and the ratio
peer / ours: above 1 means the server under test is faster. Times are only
compared within one run; nothing here is a pass/fail test.
"""

import argparse
import os
import shutil
import statistics
import stat
import subprocess
import sys
import tempfile
import time

# The -S program for the peer: skips ssh's options and the host, then runs
# the remote command (scp -t/-f ...) with the local shell, as sshd would.
PEER_WRAPPER = """#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift
exec sh -c "$*"
"""


def timed(argv, env):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3600)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv, r.returncode, r.stderr.decode(errors="replace")[-400:]))
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--median", action="store_true",
                    help="keep the median of the rounds instead of the best (a machine shared with other work)")
    ap.add_argument("--workdir", default=None, help="folder for the scratch data (default: a temporary one)")
    ap.add_argument("--base", default=None, help="a second build's kro-ssh, measured in the same rounds")
    ap.add_argument("kro_ssh", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ours = a.kro_ssh[1:] if a.kro_ssh[:1] == ["--"] else a.kro_ssh
    if len(ours) != 1:
        ap.error("give the kro-ssh program")
    kro_ssh = os.path.abspath(ours[0])
    names = ("peer", "ours", "base") if a.base else ("peer", "ours")

    work = tempfile.mkdtemp(prefix="kro-scp-bench-", dir=a.workdir)
    try:
        peer_ssh = os.path.join(work, "peer-ssh")
        with open(peer_ssh, "w") as f:
            f.write(PEER_WRAPPER)
        os.chmod(peer_ssh, stat.S_IRWXU)
        local = os.path.join(work, "local")
        os.makedirs(os.path.join(local, "many"))
        with open(os.path.join(local, "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(a.size_mib):
                f.write(chunk)
        for i in range(a.files):
            with open(os.path.join(local, "many", "f%05d" % i), "wb") as f:
                f.write(os.urandom(4096))

        servers = {}
        for name in names:
            root = os.path.join(work, "root-" + name)
            os.makedirs(root)
            env = dict(os.environ)
            if name in ("ours", "base"):
                env["KRO_HOST_OPTS"] = "--log %s --root %s" % (os.path.join(work, "host-%s.log" % name), root)
                servers[name] = (kro_ssh if name == "ours" else os.path.abspath(a.base), "/", env, root)
            else:
                servers[name] = (peer_ssh, root + "/", env, root)

        def run(name, what):
            ssh, remote, env, root = servers[name]
            down = os.path.join(work, "down-" + name)
            shutil.rmtree(down, ignore_errors=True)
            os.makedirs(down)
            scp = ["scp", "-O", "-q", "-S", ssh]
            # The last run's written data goes to the disk first, outside the
            # timing: otherwise its writeback lands on whichever server runs
            # next (always the same one, as the order is fixed).
            os.sync()
            if what == "put big":
                return timed(scp + [os.path.join(local, "big.bin"), "x:" + remote + "big.bin"], env)
            if what == "get big":
                return timed(scp + ["x:" + remote + "big.bin", os.path.join(down, "big.bin")], env)
            if what == "put -r many":
                shutil.rmtree(os.path.join(root, "many"), ignore_errors=True)
                return timed(scp + ["-r", os.path.join(local, "many"), "x:" + remote], env)
            if what == "get -r many":
                return timed(scp + ["-r", "x:" + remote + "many", down], env)
            raise ValueError(what)

        rows = ["put big", "get big", "put -r many", "get -r many"]
        best = {}
        for _ in range(a.rounds):
            for row in rows:
                for name in names:
                    t = run(name, row)
                    best.setdefault((row, name), []).append(t)
        keep = statistics.median_low if a.median else min
        best = {k: keep(v) for k, v in best.items()}

        # The copies are checked once, after the timing.
        for name in names:
            root = servers[name][3]
            for rel in ("big.bin", os.path.join("many", "f00000")):
                with open(os.path.join(local, rel), "rb") as x, open(os.path.join(root, rel), "rb") as y:
                    if x.read() != y.read():
                        raise RuntimeError("%s: %s differs" % (name, rel))

        load = os.getloadavg()
        print("scp -O sessions: %d MiB file, %d files of 4 KiB, %s of %d rounds; load %.1f %.1f %.1f on %d cores"
              % (a.size_mib, a.files, "median" if a.median else "best", a.rounds, load[0], load[1], load[2], os.cpu_count()))
        print("%-14s %12s %12s %8s" % ("row", "peer s", "ours s", "ratio") +
              (" %12s %10s" % ("base s", "base/ours") if a.base else ""))
        for row in rows:
            p, o = best[(row, "peer")], best[(row, "ours")]
            line = "%-14s %12.3f %12.3f %8.2f" % (row, p, o, p / o)
            if a.base:
                b = best[(row, "base")]
                line += " %12.3f %10.2f" % (b, b / o)
            print(line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

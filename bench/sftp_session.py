#!/usr/bin/python3
"""Whole SFTP sessions against two servers in the same run: the server under
test and OpenSSH's sftp-server, both driven by OpenSSH's sftp client through
`sftp -D`, over the same scratch data.

  bench/sftp_session.py [--size-mib N] [--files N] [--entries N] [--rounds N] \
      [--peer /usr/lib/openssh/sftp-server] [--base 'OTHER-COMMAND'] \
      [--only TEXT] [--sshd [--cipher NAME]] [--remote-peer] -- SERVER-COMMAND...

The word ROOT in the server command stands for the served folder, which must
be its start directory (for example: build/kro-host --root ROOT sftp).

Rows: get and put of one large file at 32 KiB and 255 KiB requests with 64
in flight, put -r and get -r of many 4 KiB files, ls -l of a folder with
many entries, and the server's CPU time per GiB moved in the large
transfers with its peak resident set (of its largest process, the most of
the rounds), and its CPU time per file in the transfers of many files. What each server moved is compared with its source (SHA-256 for
the large file) after its first round. Each row prints both times (best of
the rounds, or their median with --median) and the ratio peer / ours:
above 1 means the server under test is faster. Times are only compared within one run; nothing here is a
pass/fail test.

--sshd reaches every server as it is deployed: as the "Subsystem sftp" of
an OpenSSH sshd on 127.0.0.1 that the bench starts with its own port, host
key and user key (it must run as a user sshd accepts, root included), the
same client and cipher (--cipher, aes128-gcm@openssh.com by default) for
all; the CPU figures are the subsystem's alone.

--remote-peer measures a remote-SFTP mount: the bench runs under
tests/e2e/remote_mount.py (which starts the sshd, --cipher there), the
server command is its REMOTE_HOST, and the peer is OpenSSH's sftp reaching
the same sshd directly (KRO_REMOTE_SSH: same user, cipher, -B and -R), so
both move the same bytes to and from the same sftp-server; the CPU figures
are ours alone (the sshd side of either is not measured). For example:
  tests/e2e/remote_mount.py --cipher aes128-gcm@openssh.com build/kro-host --
      bench/sftp_session.py --remote-peer -- REMOTE_HOST --root ROOT sftp

--base runs a second build of the server (a command line, ROOT as above)
in the same rounds, for an A/B comparison: its time and base / ours are
printed as well. --only keeps the rows whose name contains the text (may be
given more than once).
"""

import argparse
import filecmp
import hashlib
import os
import pwd
import shlex
import shutil
import statistics
import socket
import subprocess
import sys
import tempfile
import time


class Sshd:
    """An OpenSSH sshd of the bench's own on 127.0.0.1: its own port, host
    key and user key. Its "Subsystem sftp" line runs a script that the
    bench rewrites before each session with the server to run, so that
    every server is reached through the same sshd, client and cipher."""

    def __init__(self, work, cipher):
        self.dir = os.path.join(work, "sshd")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o700)
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, key)],
                           check=True)
        self.key = os.path.join(self.dir, "user_key")
        shutil.copyfile(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))
        os.chmod(os.path.join(self.dir, "authorized_keys"), 0o600)
        self.script = os.path.join(self.dir, "subsystem.sh")
        self.user = pwd.getpwuid(os.getuid()).pw_name
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s/host_key\nPidFile %s/sshd.pid\n"
                    "AuthorizedKeysFile %s/authorized_keys\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nStrictModes no\nUsePAM no\n"
                    "AllowUsers %s\nSubsystem sftp /bin/sh %s\n"
                    % (self.port, self.dir, self.dir, self.dir, self.user, self.script))
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        os.makedirs("/run/sshd", exist_ok=True)
        self.log = open(os.path.join(self.dir, "sshd.log"), "w+")
        self.proc = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            self.log.seek(0)
            if "Server listening" in self.log.read():
                break
            if self.proc.poll() is not None:
                self.log.seek(0)
                raise RuntimeError("sshd did not start: " + self.log.read()[-400:])
            time.sleep(0.1)
        self.client = ["-i", self.key, "-P", str(self.port), "-c", cipher, "-o", "StrictHostKeyChecking=no",
                       "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                       "%s@127.0.0.1" % self.user]

    def serve(self, command):
        with open(self.script, "w") as f:
            f.write(command + "\n")

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def timed_session(server, root, batch, buffer_size, requests, cwd, sshd=None, direct=None):
    """Runs one sftp batch; returns (wall seconds, server CPU seconds, the
    server's peak resident set in MiB: that of its largest process). With
    `direct` (ssh arguments), sftp logs in to that server itself and starts
    in root; the server's figures are then unknown (NaN)."""
    # The last session's written data goes to the disk first, outside the
    # timing, so that its writeback does not land on the next server.
    os.sync()
    if direct:
        batch_file = os.path.join(cwd, "batch")
        with open(batch_file, "w") as f:
            f.write('cd "%s"\n' % root + batch)
        argv = ["sftp", "-q", "-b", batch_file, "-B", str(buffer_size), "-R", str(requests)] + direct
        start = time.perf_counter()
        r = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
        wall = time.perf_counter() - start
        if r.returncode != 0:
            raise RuntimeError("sftp failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-400:]))
        return wall, float("nan"), float("nan")
    cpu_file = os.path.join(cwd, "server-cpu")
    cmd = " ".join("'%s'" % (root if w == "ROOT" else w) for w in server)
    # /usr/bin/time measures the server alone (user + system of its whole
    # process tree once it is waited for).
    wrapped = "/usr/bin/time -f '%%U %%S %%M' -o '%s' %s" % (cpu_file, cmd)
    batch_file = os.path.join(cwd, "batch")
    with open(batch_file, "w") as f:
        f.write(batch)
    argv = ["sftp", "-q", "-b", batch_file, "-B", str(buffer_size), "-R", str(requests)]
    if sshd:
        # Started by sshd in the user's home: the served folder is the
        # server's start directory, as with -D.
        sshd.serve("cd '%s' && exec %s" % (root, wrapped))
        argv += sshd.client
    else:
        argv += ["-D", wrapped]
    try:
        os.remove(cpu_file)
    except FileNotFoundError:
        pass
    start = time.perf_counter()
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("sftp failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-400:]))
    # Through sshd the subsystem may still be writing its figures when the
    # client has seen the end of the session.
    for _ in range(100):
        if os.path.exists(cpu_file) and os.path.getsize(cpu_file):
            break
        time.sleep(0.05)
    with open(cpu_file) as f:
        user, system, rss_kib = (float(x) for x in f.read().split()[-3:])
    return wall, user + system, rss_kib / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=5000)
    ap.add_argument("--entries", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--median", action="store_true",
                    help="keep the median of the rounds instead of the best (a machine shared with other work)")
    ap.add_argument("--peer", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--workdir", default=None, help="folder for the scratch data (default: a temporary one)")
    ap.add_argument("--base", default=None, help="a second server command to compare with, in the same rounds")
    ap.add_argument("--only", action="append", default=[], help="run only the rows whose name contains this text")
    ap.add_argument("--sshd", action="store_true",
                    help="reach every server as the Subsystem sftp of an sshd on 127.0.0.1 that the bench starts")
    ap.add_argument("--cipher", default="aes128-gcm@openssh.com", help="the cipher of the --sshd sessions")
    ap.add_argument("--remote-peer", action="store_true",
                    help="the peer is OpenSSH's sftp direct to remote_mount.py's sshd (KRO_REMOTE_SSH)")
    ap.add_argument("server", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ours = a.server[1:] if a.server[:1] == ["--"] else a.server
    if not ours:
        ap.error("the server command is missing")
    peer = [a.peer, "-d", "ROOT"]
    direct = None
    if a.remote_peer:
        if not os.environ.get("KRO_REMOTE_SSH"):
            ap.error("--remote-peer runs under tests/e2e/remote_mount.py (KRO_REMOTE_SSH is not set)")
        if a.sshd:
            ap.error("--remote-peer and --sshd exclude each other")
        direct = os.environ["KRO_REMOTE_SSH"].split()
    servers = [("ours", ours), ("peer", peer)]
    if a.base:
        servers.append(("base", shlex.split(a.base)))

    work = tempfile.mkdtemp(prefix="kro-bench-", dir=a.workdir)
    sshd = None
    try:
        if a.sshd:
            sshd = Sshd(work, a.cipher)
        local = os.path.join(work, "local")
        os.makedirs(os.path.join(local, "many"))
        with open(os.path.join(local, "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(a.size_mib):
                f.write(chunk)
        for i in range(a.files):
            with open(os.path.join(local, "many", "f%05d" % i), "wb") as f:
                f.write(os.urandom(4096))
        big = a.size_mib / 1024.0

        def fresh_root(name):
            root = os.path.join(work, name)
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(root)
            return root

        listing = fresh_root("listing")
        for i in range(a.entries):
            open(os.path.join(listing, "e%05d" % i), "w").close()

        rows = []

        def row(name, batch, prepare, buffer_size=32768, requests=64, cpu_per_gib=None, check=None, files=None):
            if a.only and not any(o in name for o in a.only):
                return
            times = {label: [] for label, _ in servers}
            # The servers take turns within each round, so that a change in
            # the machine's load falls on all of them alike. What each
            # server moved is compared with its source once, after its first
            # round (outside the timed part): a fast wrong copy is no result.
            for n in range(a.rounds):
                for label, server in servers:
                    root = prepare()
                    times[label].append(timed_session(server, root, batch, buffer_size, requests, local, sshd,
                                                      direct if label == "peer" else None))
                    if check and n == 0:
                        wrong = check(root)
                        if wrong:
                            raise RuntimeError("%s, %s: %s" % (name, label, wrong))
            keep = statistics.median_low if a.median else min
            wall = {label: keep([t[0] for t in ts]) for label, ts in times.items()}
            cpu = {label: keep([t[1] for t in ts]) for label, ts in times.items()}
            rss = {label: max(t[2] for t in ts) for label, ts in times.items()}
            rows.append((name, wall))
            if cpu_per_gib:
                rows.append((name + " server CPU s/GiB", {label: c / cpu_per_gib for label, c in cpu.items()}))
                rows.append((name + " peak RSS MiB", rss))
            if files:
                rows.append((name + " server CPU us/file", {label: c * 1e6 / files for label, c in cpu.items()}))

        def with_big():
            # A download from an earlier session must not pass for this one's.
            try:
                os.remove(os.path.join(local, "down.bin"))
            except FileNotFoundError:
                pass
            root = fresh_root("root")
            shutil.copyfile(os.path.join(local, "big.bin"), os.path.join(root, "big.bin"))
            return root

        def with_many():
            root = fresh_root("root")
            shutil.copytree(os.path.join(local, "many"), os.path.join(root, "many"))
            return root

        def digest(path):
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            return h.hexdigest()

        big_digest = digest(os.path.join(local, "big.bin"))

        def same_as_big(path):
            return None if digest(path) == big_digest else "%s differs from the source (SHA-256)" % path

        def same_tree(got):
            src = os.path.join(local, "many")
            names = sorted(os.listdir(src))
            if sorted(os.listdir(got)) != names:
                return "%s does not hold the same names as the source" % got
            for n in names:
                if not filecmp.cmp(os.path.join(src, n), os.path.join(got, n), shallow=False):
                    return "%s differs from the source" % os.path.join(got, n)
            return None

        for size in (32768, 261120):
            kib = size // 1024
            row("get %d MiB, %d KiB x 64" % (a.size_mib, kib), "get big.bin down.bin\n", with_big, size, 64, big,
                lambda root: same_as_big(os.path.join(local, "down.bin")))
            row("put %d MiB, %d KiB x 64" % (a.size_mib, kib), "put big.bin up.bin\n", lambda: fresh_root("root"),
                size, 64, big, lambda root: same_as_big(os.path.join(root, "up.bin")))
        row("put -r %d x 4 KiB" % a.files, "put -r many\n", lambda: fresh_root("root"),
            check=lambda root: same_tree(os.path.join(root, "many")), files=a.files)
        shutil.rmtree(os.path.join(local, "got"), ignore_errors=True)

        def get_many():
            shutil.rmtree(os.path.join(local, "got"), ignore_errors=True)
            return with_many()

        row("get -r %d x 4 KiB" % a.files, "get -r many got\n", get_many,
            check=lambda root: same_tree(os.path.join(local, "got")), files=a.files)
        row("ls -l %d entries" % a.entries, "ls -l\n", lambda: listing)

        def ratio(x, y):
            return x / y if y else float("inf")

        head = "%-36s %10s %10s %8s" % ("row", "ours", "OpenSSH", "ratio")
        if a.base:
            head += " %10s %9s" % ("base", "base/ours")
        print(head)
        for name, t in rows:
            line = "%-36s %10.3f %10.3f %7.2fx" % (name, t["ours"], t["peer"], ratio(t["peer"], t["ours"]))
            if t["peer"] != t["peer"]:  # not measured (NaN)
                line = "%-36s %10.3f %10s %8s" % (name, t["ours"], "-", "-")
            if a.base:
                line += " %10.3f %8.2fx" % (t["base"], ratio(t["base"], t["ours"]))
            print(line)
    finally:
        if sshd:
            sshd.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

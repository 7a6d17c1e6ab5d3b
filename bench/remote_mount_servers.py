#!/usr/bin/python3
"""put -r and get -r of many small files through a remote-SFTP mount of
each real server, against OpenSSH's sftp straight to the same server in
the same run: OpenSSH's sftp-server and gesftpserver (each the forced
command of a private sshd on 127.0.0.1) and ProFTPD's mod_sftp (a private
daemon on 127.0.0.1), all started by the script.

  bench/remote_mount_servers.py [--files N] [--rounds N] [--median]
      [--only SERVER] KRO-HOST

Through the mount: OpenSSH's sftp -D "kro-host --settings S sftp", S a
StrellKroSftp mount of a folder on the server (the Ssh group as the tests
write it, aes128-gcm@openssh.com by default on both sides). Directly:
OpenSSH's sftp to the server's port with the same cipher. Each row prints both times (best of
the rounds, or their median) and the ratio direct / mount: above 1 means
the mount is faster. Each round's files are compared with their source
(names and bytes). Times are only compared within one run.
"""

import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from jump_hosts import SFTP_SERVER, JumpPair, host_env, mount_settings, write_private  # noqa: E402
from remote_mount_servers import GESFTPSERVER, Proftpd  # noqa: E402

CIPHER = "aes128-gcm@openssh.com"
SERVERS = {"openssh": "exec " + SFTP_SERVER, "gesftpserver": "exec " + GESFTPSERVER, "proftpd": None}


def sftp(args, batch, cwd):
    """The seconds one sftp batch took; fails when the batch does."""
    start = time.monotonic()
    r = subprocess.run(["sftp", "-q", "-b", "-"] + args, input=batch, capture_output=True, text=True, cwd=cwd,
                       env=host_env(), timeout=1800)
    took = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("sftp %s failed: %s" % (" ".join(args), (r.stdout + r.stderr)[-2000:]))
    return took


def same_tree(a, b):
    c = filecmp.dircmp(a, b)
    return not (c.left_only or c.right_only or c.diff_files or c.funny_files) and all(
        filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in c.common_files)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--median", action="store_true")
    ap.add_argument("--only", action="append", choices=list(SERVERS))
    ap.add_argument("host")
    a = ap.parse_args()
    host = os.path.abspath(a.host)
    work = tempfile.mkdtemp(prefix="kro-bench-servers-")
    pick = statistics.median if a.median else min
    results = []
    try:
        with JumpPair(host, "kro-bench-servers-sshd-") as pair:
            # OpenSSH's own key for the direct client, beside the mount's.
            user_key = os.path.join(work, "user_key")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user_key], check=True)
            with open(user_key + ".pub") as f, open(pair.authorized, "a") as keys:
                keys.write(f.read())
            source = os.path.join(work, "many")
            os.makedirs(source)
            for i in range(a.files):
                with open(os.path.join(source, "f%05d" % i), "wb") as f:
                    f.write(os.urandom(4096))
            for name, command in SERVERS.items():
                if a.only and name not in a.only:
                    continue
                base = os.path.join(work, name)
                root, local = os.path.join(base, "root"), os.path.join(base, "local")
                os.makedirs(root)
                os.makedirs(local)
                server = (Proftpd(pair, base) if command is None else
                          pair.start("bench-" + name, f"ForceCommand {command}\n"))
                try:
                    text = mount_settings(root, server, pair.user, pair.key_blob,
                                          ssh_extra=["CipherAlgs = " + CIPHER])
                    settings = write_private(os.path.join(base, "settings"), text)
                    ways = {
                        "direct": (["-i", user_key, "-P", str(server.port), "-c", CIPHER,
                                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                    "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "%s@127.0.0.1" % pair.user],
                                   root + "/"),
                        "mount": (["-D", "%s --settings %s sftp" % (host, settings)], "/"),
                    }
                    times = {(way, what): [] for way in ways for what in ("put -r", "get -r")}
                    for _ in range(a.rounds):
                        for way, (args, prefix) in ways.items():
                            # The files of the folder into one that is there:
                            # OpenSSH's sftp asks the REALPATH of the target,
                            # which ProFTPD fails for a name that is not there.
                            shutil.rmtree(os.path.join(root, "many"), ignore_errors=True)
                            os.makedirs(os.path.join(root, "many"))
                            shutil.rmtree(os.path.join(local, "got"), ignore_errors=True)
                            times[way, "put -r"].append(sftp(args, "put -r %s/. %smany\n" % (source, prefix), base))
                            if not same_tree(source, os.path.join(root, "many")):
                                raise RuntimeError(f"{name}, {way}: put -r did not copy the files whole")
                            times[way, "get -r"].append(sftp(args, "get -r %smany %s/got\n" % (prefix, local), base))
                            if not same_tree(source, os.path.join(local, "got")):
                                raise RuntimeError(f"{name}, {way}: get -r did not copy the files whole")
                finally:
                    server.stop()
                for what in ("put -r", "get -r"):
                    direct, mount = pick(times["direct", what]), pick(times["mount", what])
                    results.append((name, what, direct, mount))
                    print("%-13s %s %d x 4 KiB: direct %.2f s, mount %.2f s, direct / mount %.2f" % (
                        name, what, a.files, direct, mount, direct / mount), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| server | row | direct (s) | through the mount (s) | direct / mount |\n|---|---|---|---|---|")
    for name, what, direct, mount in results:
        print("| %s | %s | %.2f | %.2f | %.2f |" % (name, what, direct, mount, direct / mount))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A remote-SFTP mount through a jump host against OpenSSH's own jump, in
the same run: two private sshd on 127.0.0.1, A the jump host and B the
server with the file. OpenSSH's sftp is the client of both sides:

  ours:  sftp -D "kro-host --settings S sftp"   (the mount's connection to B
         runs through a direct-tcpip channel of its connection to A)
  peer:  sftp -F CONFIG -J A B                  (ssh -W through A)

Each row times one get of the file (--mib MiB, 1024 by default) or one put
of it, the login included, both sides with aes128-gcm@openssh.com on both
hops. Reported: each side's seconds, the ratio (the peer's time / ours;
above 1 is faster) and the CPU seconds each side's processes spent (user
and system: the client, and kro-host with KroServer64 or ssh with its
ssh -W; the two sshd are the same on both sides and not counted). With
--rounds above 1, a last line per row gives the medians. The bytes are
checked (SHA-256) outside the timing.

Usage: bench/sftp_jump.py [BUILD_DIR] [--mib N] [--rounds N]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from jump_hosts import JumpPair, host_env, random_file, sha256  # noqa: E402

CIPHER = "aes128-gcm@openssh.com"


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, env=None):
    """(seconds, CPU seconds of the command and everything it started), or
    None when it failed."""
    cpu = children_cpu()
    start = time.time()
    run = subprocess.run(command, capture_output=True, text=True, env=env, timeout=3600)
    seconds = time.time() - start
    cpu = children_cpu() - cpu
    if run.returncode != 0:
        print(f"  failed ({' '.join(command[:3])} ...): {run.stdout[-500:]} {run.stderr[-1500:]}")
        return None
    return seconds, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    host = os.path.join(os.path.abspath(args.build), "kro-host")
    if not os.access(host, os.X_OK):
        print(f"{host} is not built")
        return 1
    with JumpPair(host, "kro-bench-jump-") as pair:
        return run_rows(pair, args)


def run_rows(pair, args):
    work, a, b, data, user = pair.work, pair.a, pair.b, pair.data, pair.user
    peer_key = os.path.join(work, "peer_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", peer_key], check=True)
    with open(pair.authorized, "a") as f, open(peer_key + ".pub") as pub:
        f.write(pub.read())
    source = os.path.join(work, "source.bin")
    random_file(source, args.mib)
    shutil.copyfile(source, os.path.join(data, "big.bin"))
    want = sha256(source)
    settings = pair.settings("mount.conf", b, jump=a, ssh_extra=[f"CipherAlgs = {CIPHER}"])
    config = os.path.join(work, "ssh_config")
    with open(config, "w") as f:
        f.write(f"""Host *
  IdentityFile {peer_key}
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  BatchMode yes
  LogLevel ERROR
  User {user}
  Ciphers {CIPHER}
Host jump-a
  HostName 127.0.0.1
  Port {a.port}
Host server-b
  HostName 127.0.0.1
  Port {b.port}
""")
    got = os.path.join(work, "got.bin")

    def batch(name, line):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(line + "\n")
        return path

    ours_cmd = ["sftp", "-q", "-D", f"{pair.host} --settings {settings} --log /dev/null sftp"]
    peer_cmd = ["sftp", "-q", "-F", config, "-J", "jump-a"]
    rows = [
        ("get", batch("ours-get", f"get /big.bin {got}"), batch("peer-get", f"get {data}/big.bin {got}"),
         got),
        ("put", batch("ours-put", f"put {source} /up.bin"), batch("peer-put", f"put {source} {data}/up.bin"),
         os.path.join(data, "up.bin")),
    ]
    print(f"{'mount through A vs sftp -J A B, ' + CIPHER:<40} {'ours s':>8} {'sftp -J s':>9} {'ratio':>6} "
          f"{'ours cpu':>8} {'peer cpu':>8}")
    results = {what: [] for what, *_ in rows}
    for _ in range(args.rounds):
        for what, ours_batch, peer_batch, result in rows:
            times = []
            for command in (ours_cmd[:2] + ["-b", ours_batch] + ours_cmd[2:],
                            peer_cmd + ["-b", peer_batch, "server-b"]):
                if os.path.exists(result):
                    os.remove(result)
                measured = timed(command, env=host_env())
                if measured is not None and sha256(result) != want:
                    print(f"  {what}: the bytes differ")
                    measured = None
                times.append(measured)
            ours, peer = times
            label = f"{args.mib} MiB {what}"
            if ours is None or peer is None:
                print(f"{label:<40} {'-' if ours is None else f'{ours[0]:.2f}':>8} "
                      f"{'-' if peer is None else f'{peer[0]:.2f}':>9} {'failed':>6}")
            else:
                results[what].append((ours, peer))
                print(f"{label:<40} {ours[0]:8.2f} {peer[0]:9.2f} {peer[0] / ours[0]:6.2f} {ours[1]:8.2f} {peer[1]:8.2f}")
            sys.stdout.flush()
    if args.rounds > 1:
        for what, measured in results.items():
            if not measured:
                continue
            ours = statistics.median(o[0] for o, _ in measured)
            peer = statistics.median(p[0] for _, p in measured)
            ratio = statistics.median(p[0] / o[0] for o, p in measured)
            ours_cpu = statistics.median(o[1] for o, _ in measured)
            peer_cpu = statistics.median(p[1] for _, p in measured)
            label = f"median of {len(measured)}, {what}"
            print(f"{label:<40} {ours:8.2f} {peer:9.2f} {ratio:6.2f} {ours_cpu:8.2f} {peer_cpu:8.2f}")
    a_log = a.text()
    print(f"A's log: {a_log.count('server_request_direct_tcpip')} direct-tcpip opens")
    return 0


if __name__ == "__main__":
    sys.exit(main())

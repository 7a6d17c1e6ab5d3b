#!/usr/bin/python3
"""OpenSSH's scp uploads to KroServer64 (kro-host as the ForceCommand of a
real sshd on 127.0.0.1) and, beside it, to OpenSSH's own server (a second
sshd: its scp -t, its sftp-server), over the same files, as one table:
legacy protocol (-O) and scp over SFTP, with and without -p, into an empty
folder and onto files and folders that exist.

Every file and folder must end with the mode OpenSSH's server gives it:
new ones the record's bits under the umask (a private file stays private,
a script stays executable, a folder of 0700 stays 0700, its files keep
theirs); existing ones their own without -p, the sent ones with -p.

Usage: scp_upload_modes.py KRO_HOST
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

from jump_hosts import SFTP_SERVER, Sshd, peer_missing
# The fixture maker: (path, mode), folders ending with "/" after what they hold.
from linux_user_tools import files
from sftp_frames import check, verdict  # noqa: E402

# kro-host, from the command line (set when the test runs).
HOST = None

# What is sent, with modes; folders end with "/" and follow what they hold
# (their modes go on after their content).
SENT = [
    ("m600", 0o600), ("m755", 0o755), ("m640", 0o640), ("m444", 0o444), ("m666", 0o666), ("m4755", 0o4755),
    ("d700/f640", 0o640), ("d700/run", 0o755), ("d700/d555/x", 0o600), ("d700/d555/", 0o555), ("d700/", 0o700),
    ("d777/f", 0o666), ("d777/", 0o777), ("d2755/f", 0o644), ("d2755/", 0o2755),
]
TOP = ["m600", "m755", "m640", "m444", "m666", "m4755", "d700", "d777", "d2755"]
# What is already there in the "existing" cases: every name, with modes
# that none of the sent ones has.
THERE = [(name, 0o604) for name, _ in SENT if not name.endswith("/")]
THERE += [("d700/d555/", 0o751), ("d700/", 0o751), ("d777/", 0o751), ("d2755/", 0o751)]

# What must arrive whatever OpenSSH's side gives (umask 022), by
# (protocol, options, new or existing, path).
EXPECTED = {}
for proto in ("-O", "sftp"):
    for p in ("", "-p"):
        EXPECTED.update({(proto, p, "new", "m600"): 0o600, (proto, p, "new", "m755"): 0o755,
                         (proto, p, "new", "d700"): 0o700, (proto, p, "new", "d700/f640"): 0o640})
    EXPECTED.update({(proto, "", "new", "m666"): 0o644, (proto, "", "existing", "m600"): 0o604,
                     (proto, "-p", "existing", "m600"): 0o600})

def modes(top):
    out = {}
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = stat.S_IMODE(os.lstat(p).st_mode)
    return out


def opened_up(top):
    for d, dirs, _ in os.walk(top):
        for n in dirs:
            os.chmod(os.path.join(d, n), 0o700)


def main():
    for tool in ("scp", "ssh-keygen"):
        if not shutil.which(tool):
            peer_missing("%s is not installed" % tool)
    if not os.access(SFTP_SERVER, os.X_OK) or not os.path.isdir("/run/sshd"):
        peer_missing("sshd, its sftp-server or /run/sshd is missing (scripts/setup prepares them)")
    # Both servers, and every session they start, create under this umask.
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="kro-scp-up-modes-")
    servers = []
    try:
        key = os.path.join(work, "user_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        authorized = os.path.join(work, "authorized_keys")
        shutil.copy(key + ".pub", authorized)
        os.chmod(authorized, 0o600)
        kro_root = os.path.join(work, "kro-root")
        ssh_root = os.path.join(work, "openssh-root")
        os.makedirs(kro_root)
        os.makedirs(ssh_root)
        kro = Sshd(work, "kro", authorized,
                   extra="ForceCommand %s --log %s --root %s --permissions 0777,0666 ssh-command\n"
                   % (HOST, os.path.join(work, "host.log"), kro_root))
        servers.append(kro)
        openssh = Sshd(work, "openssh", authorized)
        servers.append(openssh)
        src = os.path.join(work, "src")
        files(*SENT)(src)
        # (server, the served folder on disk, its prefix in a remote path)
        sides = {"kro": (kro, kro_root, "/"), "openssh": (openssh, ssh_root, ssh_root + "/")}

        for proto in ("-O", "sftp"):
            for p in ("", "-p"):
                for case in ("new", "existing"):
                    label = "scp %s %s, %s" % ("-O" if proto == "-O" else "(SFTP)", p or "without -p", case)
                    name = "%s%s-%s" % (proto.strip("-"), p, case)
                    arrived = {}
                    for side, (sshd, root, prefix) in sides.items():
                        dest = os.path.join(root, name)
                        os.makedirs(dest)
                        if case == "existing":
                            files(*THERE)(dest)
                        args = ["scp", "-q", "-r", "-i", key, "-P", str(sshd.port), "-o", "BatchMode=yes",
                                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "LogLevel=ERROR"]
                        args += ([proto] if proto == "-O" else []) + ([p] if p else [])
                        args += [os.path.join(src, t) for t in TOP] + ["127.0.0.1:%s%s/" % (prefix, name)]
                        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                        check(r.returncode == 0, "%s: %s exits 0 (%d %s)"
                              % (label, side, r.returncode, r.stderr.decode(errors="replace").strip()))
                        arrived[side] = modes(dest)
                    for path in sorted(arrived["openssh"]):
                        want, got = arrived["openssh"][path], arrived["kro"].get(path)
                        check(got == want, "%s: %s arrives %s, as on OpenSSH's server (%04o)"
                              % (label, path, "missing" if got is None else "%04o" % got, want))
                        key_ = (proto, p, case, path)
                        if key_ in EXPECTED:
                            check(got == EXPECTED[key_], "%s: %s arrives %s, expected %04o"
                                  % (label, path, "missing" if got is None else "%04o" % got, EXPECTED[key_]))
                    check(sorted(arrived["kro"]) == sorted(arrived["openssh"]), "%s: the same entries arrive" % label)
    finally:
        for s in servers:
            s.stop()
        opened_up(work)
        shutil.rmtree(work, ignore_errors=True)
    return verdict("scp uploads give new files and folders the sent modes under the umask, as OpenSSH's server does")


if __name__ == "__main__":
    HOST = os.path.abspath(sys.argv[1])
    sys.exit(main())

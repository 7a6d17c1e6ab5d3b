#!/usr/bin/python3
"""Runs an end-to-end test with kro-host serving a remote-SFTP mount instead
of a local folder: `--root DIR` becomes a StrellKroSftp mount of DIR on a
private OpenSSH sshd on 127.0.0.1, which the process logs in to with a key
made by `kro-host --new-keypair`.

  remote_mount.py [--subsystem PROGRAM] [--cipher NAME] [--ssh KEY=VALUE ...]
      [--sftp KEY=VALUE ...] KRO-HOST -- TEST-COMMAND...

The word REMOTE_HOST in TEST-COMMAND (also within an argument) stands for a
program that takes kro-host's arguments (`--root DIR` among them) and runs
kro-host with the remote mount in their place; the test runs it as it would
run kro-host. Given `--kro-host PATH` as its first arguments it runs the
kro-host at PATH instead (a second build, for comparisons in one run). It
works without the environment of this script, so sshd's forced commands may
run it too. --subsystem is the server's `Subsystem sftp` (by default
OpenSSH's internal-sftp, which sshd runs without the user's login shell); --ssh and --sftp add a key to the mount's Ssh or
Sftp group; --cipher is the only cipher of the mount's client.
The test finds in KRO_REMOTE_SSH the arguments (space-separated) with which
OpenSSH's sftp or ssh reaches the same server directly as the same user,
with the same cipher when --cipher is given, for comparisons.
Exit status: the test's; 77 when sshd cannot run (a failure under CI=true).
"""

import argparse
import base64
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ALL_MODES = "List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,CreateLink,MoveExist"


def peer_missing(why):
    if os.environ.get("CI") == "true":
        print("FAIL: %s (a missing peer fails the test under CI=true; scripts/setup prepares it)" % why,
              file=sys.stderr)
        sys.exit(1)
    print("skipped: %s" % why, file=sys.stderr)
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """A private sshd on a loopback port; its log in DIR/sshd.log."""

    def __init__(self, work, subsystem, authorized_keys_lines):
        self.work = work
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        if not os.access(sshd, os.X_OK):
            peer_missing("sshd is not installed")
        if not os.path.isdir("/run/sshd"):
            peer_missing("/run/sshd is missing (scripts/setup makes it)")
        host_key = os.path.join(work, "host_key")
        if subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key]).returncode:
            peer_missing("ssh-keygen cannot run")
        with open(host_key + ".pub") as f:
            self.host_key_blob = f.read().split()[1]
        auth = os.path.join(work, "authorized_keys")
        with open(auth, "w") as f:
            f.write("".join(line + "\n" for line in authorized_keys_lines))
        os.chmod(auth, 0o600)
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.port = free_port()
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1", "Port %d" % self.port, "HostKey " + host_key,
                "PidFile " + os.path.join(work, "sshd.pid"), "AuthorizedKeysFile " + auth,
                "PasswordAuthentication no", "KbdInteractiveAuthentication no", "PubkeyAuthentication yes",
                "PermitRootLogin prohibit-password", "StrictModes no", "UsePAM no", "AllowUsers " + self.user,
                # Tests open many sessions, some side by side.
                "MaxStartups 200", "MaxSessions 200", "LogLevel VERBOSE",
                "Subsystem sftp " + subsystem,
                # The user's shell, which starts what sshd runs, skips the
                # user's ~/.bashrc: its set-up costs every login time.
                "SetEnv SHLVL=1", ""]))
        self.log = os.path.join(work, "sshd.log")
        self.proc = subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=open(self.log, "w"),
                                     stderr=subprocess.STDOUT)
        for _ in range(600):  # a minute guards against a hang
            with open(self.log, errors="replace") as f:
                if "Server listening" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        with open(self.log, errors="replace") as f:
            sys.stderr.write(f.read())
        self.stop()
        peer_missing("sshd did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def settings_tail(conf):
    """The settings after the mount's RootPath line; the shim writes the
    lines before it (HomePath, Provider, MountPath, RootPath) per session."""
    ssh = conf["ssh"]
    lines = [
        "    MountMode = " + ALL_MODES,
        "    Ssh",
        "        Host = 127.0.0.1",
        "        Port = %d" % ssh["port"],
        "        UserName = " + ssh["user"],
        "        HostKeyBlob = " + ssh["host_key_blob"],
        "        AuthMethod = PublicKey",
        "            KeyBlob = " + ssh["key_blob"],
    ]
    for k, v in conf.get("ssh_extra", []):
        lines.append("        %s = %s" % (k, v))
    lines.append("    Sftp")
    lines.append("        LogInOnInit = Yes")
    for k, v in conf.get("sftp", []):
        lines.append("        %s = %s" % (k, v))
    return "\n".join(lines) + "\n"


# kro-host with `--root DIR` turned into the remote mount. A shell script,
# not Python: it runs once per session, and the benches time whole
# sessions, so it must cost no more than starting kro-host itself. The
# start folder (HomePath) is the current folder's place under the mounted
# one, else /, as kro-host's --root gives it; the settings file is 0600
# (it holds the key).
SHIM = r"""#!/bin/sh
host=%(host)s
work=%(work)s
root=
have_root=0
n=$#
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  n=$((n - 1))
  case $a in
    --root)
      if [ "$n" -gt 0 ]; then
        root=$1
        have_root=1
        shift
        n=$((n - 1))
        continue
      fi
      set -- "$@" "$a" ;;
    --root=*)
      root=${a#--root=}
      have_root=1 ;;
    *)
      set -- "$@" "$a" ;;
  esac
done
if [ $# -gt 1 ] && [ "$1" = --kro-host ]; then
  host=$2
  shift 2
fi
[ "$have_root" = 1 ] || exec "$host" "$@"
if [ ! -d "$root" ]; then
  echo "--root $root: no such directory" >&2
  exit 2
fi
root=$(CDPATH= cd -P -- "$root" && pwd -P) || exit 2
cwd=$(pwd -P)
if [ "$root" = / ]; then
  home=$cwd
elif [ "$cwd" = "$root" ]; then
  home=/
else
  case $cwd in
    "$root"/*) home=${cwd#"$root"} ;;
    *) home=/ ;;
  esac
fi
settings=$(umask 077 && mktemp "$work/settings.XXXXXX") || exit 2
{
  printf 'HomePath = %%s\nProvider = StrellKroSftp\n    MountPath = /\n    RootPath = %%s\n' "$home" "$root"
  cat "$work/settings.tail"
} >"$settings" || exit 2
exec "$host" --settings "$settings" "$@"
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--subsystem", default="internal-sftp")
    ap.add_argument("--sftp", action="append", default=[], metavar="KEY=VALUE")
    ap.add_argument("--ssh", action="append", default=[], metavar="KEY=VALUE")
    ap.add_argument("--cipher", default=None)
    ap.add_argument("host")
    ap.add_argument("test", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    test = a.test[1:] if a.test[:1] == ["--"] else a.test
    if not test:
        ap.error("the test command is missing")
    host = os.path.abspath(a.host)
    work = tempfile.mkdtemp(prefix="kro-remote-")
    os.chmod(work, 0o755)  # sshd's sessions (the same user) reach the shim
    sshd = None
    try:
        key = os.path.join(work, "key")
        r = subprocess.run([host, "--new-keypair", "ed25519", key], capture_output=True, text=True)
        if r.returncode != 0 or "ssh-ed25519 " not in r.stdout:
            print("kro-host --new-keypair failed: " + r.stdout + r.stderr, file=sys.stderr)
            return 1
        line = r.stdout[r.stdout.index("ssh-ed25519 "):].splitlines()[0]
        with open(key) as f:
            key_blob = f.read().strip()
        # A key of OpenSSH's own, for a client that goes to the server directly.
        user_key = os.path.join(work, "user_key")
        if subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user_key]).returncode:
            peer_missing("ssh-keygen cannot run")
        with open(user_key + ".pub") as f:
            user_line = f.read().strip()
        sshd = Sshd(work, a.subsystem, [line, user_line])
        if a.cipher:
            a.ssh.append("CipherAlgs=" + a.cipher)
        direct = ["-i", user_key, "-o", "Port=%d" % sshd.port, "-o", "StrictHostKeyChecking=no",
                  "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
        if a.cipher:
            direct += ["-c", a.cipher]
        direct.append("%s@127.0.0.1" % sshd.user)
        conf = {
            "ssh": {"port": sshd.port, "user": sshd.user, "host_key_blob": sshd.host_key_blob, "key_blob": key_blob},
            "sftp": [kv.split("=", 1) for kv in a.sftp],
            "ssh_extra": [kv.split("=", 1) for kv in a.ssh],
        }
        fd = os.open(os.path.join(work, "settings.tail"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(settings_tail(conf))
        wrapper = os.path.join(work, "kro-remote")
        with open(wrapper, "w") as f:
            f.write(SHIM % {"host": shlex.quote(host), "work": shlex.quote(work)})
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, KRO_REMOTE_MOUNT="1", KRO_REMOTE_SSH=" ".join(direct))
        code = subprocess.run([w.replace("REMOTE_HOST", wrapper) for w in test], env=env).returncode
        # Each session logged in over sshd: a test that never reached the
        # server proves nothing about the mount.
        fp = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=line, capture_output=True,
                            text=True).stdout.split()[1]
        with open(sshd.log, errors="replace") as f:
            logins = sum(1 for l in f if "Accepted publickey" in l and fp in l)
        if code == 0 and logins == 0:
            print("FAIL: no session logged in to the remote server", file=sys.stderr)
            return 1
        print("remote mount: %d logins over sshd" % logins)
        if code not in (0, 77):
            with open(sshd.log, errors="replace") as f:
                sys.stderr.write("sshd log (last lines):\n" + "".join(f.readlines()[-20:]))
        return code
    finally:
        if sshd:
            sshd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

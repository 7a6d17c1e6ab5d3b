#!/usr/bin/python3
"""OpenSSH's scp in its legacy protocol (-O) downloads from KroServer64
through kro-ssh, and beside it from OpenSSH's own `scp -f` (run in a shell
by an ssh stand-in), over the same files:

- each file and folder arrives with the mode OpenSSH's side gives it: a
  single file with and without -p (0640, 0755, 0600, 0444, set-id bits,
  a sticky file), a folder of mode 0750 with -r and with -r -p, its files
  and subfolders inside; never the --permissions defaults (a 0640 file
  downloaded with -p stays private, a 0755 script stays executable);
- a folder of the virtual tree, which has no mode of its own, is sent
  with the --permissions bits, while the mount inside it keeps its own.

Usage: scp_download_modes.py BUILD_DIR
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

# The fixture maker and the ssh stand-in for OpenSSH's side (the command
# scp asks for, scp -f ..., runs in a shell) of the side-by-side tests.
from linux_user_tools import OPENSSH_SFTP_SERVER, OPENSSH_SSH, files, write_script
from sftp_frames import check, verdict  # noqa: E402

# kro-ssh in the build folder named on the command line (set by main).
KRO_SSH = None

# The served files and folders with their modes; folders end with "/" and
# follow what they hold.
FIXTURE = [
    ("f640", 0o640), ("f755", 0o755), ("f600", 0o600), ("f444", 0o444),
    ("f4755", 0o4755), ("f2750", 0o2750), ("f1644", 0o1644),
    ("d/in", 0o600), ("d/run", 0o755), ("d/sub/x", 0o640), ("d/sub/", 0o711), ("d/", 0o750),
]

# (options, source below the served folder)
CASES = [(opts, name) for name, _ in FIXTURE if "/" not in name for opts in ([], ["-p"])]
CASES += [(["-r"], "d"), (["-r", "-p"], "d")]

# What must arrive whatever OpenSSH's side gives (umask 022): a private
# file stays private, a script stays executable, with and without -p.
EXPECTED = {
    ("", "f640"): 0o640, ("-p", "f640"): 0o640,
    ("", "f755"): 0o755, ("-p", "f755"): 0o755,
    ("-p", "f600"): 0o600,
    ("-r -p", "d"): 0o750, ("-r -p", "d/in"): 0o600, ("-r -p", "d/run"): 0o755,
    ("-r -p", "d/sub"): 0o711, ("-r -p", "d/sub/x"): 0o640,
    ("-r", "d/run"): 0o755,
}

def modes(top):
    """The mode of everything under top, by path relative to top's parent."""
    out = {}
    base = os.path.dirname(top)
    out[os.path.relpath(top, base)] = stat.S_IMODE(os.lstat(top).st_mode)
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, base)] = stat.S_IMODE(os.lstat(p).st_mode)
    return out


def scp(env, ssh, opts, source, target):
    p = subprocess.run(["scp", "-O", "-q", "-S", ssh] + opts + ["x:" + source, target], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stderr.decode(errors="replace")


def main():
    global KRO_SSH
    KRO_SSH = os.path.join(os.path.abspath(sys.argv[1]), "kro-ssh")
    if not shutil.which("scp"):
        if os.environ.get("CI") == "true":
            print("FAIL: scp is not installed (a missing peer fails the test under CI=true)")
            return 1
        print("skipped: scp is not installed")
        return 77
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="kro-scp-modes-")
    try:
        served = os.path.join(work, "served")
        files(*FIXTURE)(served)
        ssh = os.path.join(work, "ssh")
        write_script(ssh, OPENSSH_SSH % {"root": served, "server": OPENSSH_SFTP_SERVER})
        log = os.path.join(work, "host.log")
        # The defaults differ from every mode of the fixture.
        kro_env = dict(os.environ, KRO_HOST_OPTS="--log %s --root %s --permissions 0770,0660" % (log, served))
        sides = {"kro": (kro_env, KRO_SSH, "/"), "openssh": (dict(os.environ), ssh, served + "/")}

        for opts, name in CASES:
            arrived = {}
            for side, (env, via, prefix) in sides.items():
                out = os.path.join(work, "out-" + side, "-".join(opts + [name]))
                os.makedirs(out)
                rc, err = scp(env, via, opts, prefix + name, out)
                check(rc == 0, "%s: scp -O %s %s exits 0 (%d %s)" % (side, " ".join(opts), name, rc, err.strip()))
                arrived[side] = modes(os.path.join(out, name))
            label = "scp -O %s %s" % (" ".join(opts), name)
            for path in sorted(arrived["openssh"]):
                want, got = arrived["openssh"][path], arrived["kro"].get(path)
                check(got == want, "%s: %s arrives %s, as from OpenSSH's scp -f (%04o)"
                      % (label, path, "missing" if got is None else "%04o" % got, want))
                key = (" ".join(opts), path)
                if key in EXPECTED:
                    check(got == EXPECTED[key], "%s: %s arrives %s, expected %04o"
                          % (label, path, "missing" if got is None else "%04o" % got, EXPECTED[key]))
            check(sorted(arrived["kro"]) == sorted(arrived["openssh"]), "%s: the same entries arrive" % label)

        # A folder of the virtual tree reports no mode: its D record carries
        # the --permissions bits; the mount below it and its content their own.
        virt_env = dict(os.environ, KRO_HOST_OPTS="--log %s --mount /v/m=%s --permissions 0751,0640"
                        % (log, os.path.join(served, "d")))
        out = os.path.join(work, "out-virtual")
        os.makedirs(out)
        rc, err = scp(virt_env, KRO_SSH, ["-r", "-p"], "/v", out)
        check(rc == 0, "scp -O -r -p of a virtual folder exits 0 (%d %s)" % (rc, err.strip()))
        got = modes(os.path.join(out, "v"))
        want = {"v": 0o751, "v/m": 0o750, "v/m/in": 0o600, "v/m/run": 0o755, "v/m/sub": 0o711, "v/m/sub/x": 0o640}
        check(got == want, "virtual folder: %s, want %s" % (
            {k: "%04o" % v for k, v in sorted(got.items())}, {k: "%04o" % v for k, v in sorted(want.items())}))
    finally:
        for d, dirs, _ in os.walk(work):
            for n in dirs:
                os.chmod(os.path.join(d, n), 0o700)
        shutil.rmtree(work, ignore_errors=True)
    return verdict("scp downloads keep the files' own modes")


if __name__ == "__main__":
    sys.exit(main())

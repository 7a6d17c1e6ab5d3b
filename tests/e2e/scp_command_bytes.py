#!/usr/bin/python3
"""SCP command paths whose bytes are not UTF-8, each beside an existing
file whose name holds U+FFFD where the path holds its bytes.

OpenSSH's scp (-O) uploads to and downloads from such paths (\\xff, \\xfe,
and a wildcard) through the two entries a client reaches: kro-ssh, and
kro-host's ssh-command as sshd runs it (SSH_ORIGINAL_COMMAND, here set by
an ssh stand-in); and a raw client names them to kro-host's scp protocol
word directly, with -t and -f. Every case is refused with "Invalid file
name: the name is not valid UTF-8." and exit status 1: nothing is
received, and the files beside the path keep their bytes and times.

Usage: scp_command_bytes.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

REFUSED = b"Invalid file name: the name is not valid UTF-8."

# The files beside the paths: their names hold U+FFFD where the paths hold
# bytes that are not UTF-8.
NEIGHBOURS = {b"sc/victim\xef\xbf\xbd": b"OTHER", b"sc/hid\xef\xbf\xbd": b"HIDDEN"}

# (direction, remote path)
CASES = [
    ("upload", b"/sc/victim\xff"),
    ("upload", b"/sc/victim\xfe"),
    ("download", b"/sc/hid\xff"),
    ("download", b"/sc/hid\xfe"),
    ("download", b"/sc/h*\xfe"),
]


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def state(root):
    """Every entry under root with its bytes and modification time."""
    out = {}
    for d, dirs, names in os.walk(os.fsencode(root)):
        for n in dirs + names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            data = open(p, "rb").read() if os.path.isfile(p) else None
            out[os.path.relpath(p, os.fsencode(root))] = (data, st.st_mtime_ns)
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    host = os.path.join(build, "kro-host")
    work = tempfile.mkdtemp()
    try:
        run(host, build, work)
    finally:
        shutil.rmtree(work)
    print("scp command bytes: ok")


def run(host, build, work):
    srv = os.path.join(work, "srv")
    local = os.path.join(work, "local")
    log = os.path.join(work, "log")
    os.makedirs(os.path.join(srv, "sc"))
    os.makedirs(local)
    for name, data in NEIGHBOURS.items():
        p = os.path.join(os.fsencode(srv), name)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, ns=(1577836800 * 10**9, 1577836800 * 10**9))
    upload = os.path.join(work, "upload")
    with open(upload, "wb") as f:
        f.write(b"NEW")
    options = "--log %s --root %s" % (log, srv)

    # The ssh stand-in for sshd's ForceCommand: the command scp asks for
    # (the last argument) becomes SSH_ORIGINAL_COMMAND.
    force = os.path.join(work, "force-command")
    with open(force, "w") as f:
        f.write('#!/bin/sh\nfor a; do last=$a; done\nSSH_ORIGINAL_COMMAND=$last exec %s %s ssh-command\n'
                % (host, options))
    os.chmod(force, 0o755)
    env = dict(os.environ, KRO_HOST_OPTS=options)
    before = state(srv)

    for entry, ssh in (("kro-ssh", os.path.join(build, "kro-ssh")), ("ssh-command", force)):
        for direction, path in CASES:
            what = "%s %s %r" % (entry, direction, path)
            if direction == "upload":
                args = [os.fsencode(upload), b"host:" + path]
            else:
                args = [b"host:" + path, os.fsencode(local)]
            p = subprocess.run([b"scp", b"-O", b"-S", os.fsencode(ssh)] + args, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            if p.returncode != 1:
                fail("%s: exit %d: %r" % (what, p.returncode, p.stderr))
            if REFUSED not in p.stderr:
                fail("%s: %r" % (what, p.stderr))
            if state(srv) != before:
                fail("%s changed the served files: %r" % (what, state(srv)))
            if os.listdir(local):
                fail("%s received %r" % (what, os.listdir(local)))

    # The launcher's answer itself, to a raw client of either direction (a
    # receiving client sends its start signal first); the log names the
    # path with its bytes escaped.
    for flag, data in ((b"-t", b"C0644 3 x\nNEW\x00"), (b"-f", b"\x00")):
        for path in (b"/sc/victim\xff", b"/sc/h*\xfe"):
            p = subprocess.run([os.fsencode(host), b"--log", os.fsencode(log), b"--root", os.fsencode(srv),
                                b"scp", b"scp", flag, path], input=data, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            shown = path.replace(b"\xff", b"\\xff").replace(b"\xfe", b"\\xfe")
            if p.returncode != 1 or p.stdout != b"\x01scp: " + shown + b": " + REFUSED + b"\n":
                fail("scp %r %r: exit %d, %r" % (flag, path, p.returncode, p.stdout))
            if state(srv) != before:
                fail("scp %r %r changed the served files" % (flag, path))
    text = open(log, "rb").read()
    if b"error=/sc/victim\\xff: " + REFUSED not in text:
        fail("the log does not name the refused path:\n%s" % text.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()

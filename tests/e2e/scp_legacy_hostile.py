#!/usr/bin/python3
"""A hostile SCP sender against `kro-host ... scp scp -t DIR`.

Writes raw SCP records whose names try to leave the target ("..", "/",
an empty name, a name with NUL, backslashes) or are not UTF-8 and checks that each is
refused with a protocol error and exit status 1 and that nothing appears
outside the target. Then cuts a transfer in the middle under a mount whose
settings delete incomplete uploads: no half file may stay, and the log
must say what happened.

Usage: scp_legacy_hostile.py KRO_HOST
"""
import os
import subprocess
import sys
import tempfile

# kro-host's path, from the command line (set by main).
HOST = None


def run(args, data, timeout=60):
    p = subprocess.run([HOST] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def tree(root):
    out = set()
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def hostile_names(work):
    # The box holds the served folder: nothing may appear anywhere in it
    # but inside the target.
    box = os.path.join(work, "box")
    srv = os.path.join(box, "srv")
    target = os.path.join(srv, "in")
    os.makedirs(os.path.join(target, "sub"))
    names = [b"..", b".", b"", b"../escaped", b"sub/../../escaped", b"/escaped", b"a/b", b"x\x00y", b"\x00",
             # Not UTF-8: replacing the bytes would make two names one.
             b"a\xff", b"a\xc0\xaf"]
    # A record's name is checked alike under every form of the command:
    # each name is sent once per kind of record, under one of the forms in
    # turn, so that every form meets names of every sort (a session each).
    cmds = (["scp", "-t", "/in"], ["scp", "-r", "-t", "/in/sub"], ["scp", "-r", "-d", "-t", "/in/"])
    for k, kind in enumerate((b"C", b"D")):
        for i, name in enumerate(names):
            before = tree(box)
            size = b"4" if kind == b"C" else b"0"
            record = kind + b"0644 " + size + b" " + name + b"\n"
            body = b"evil\x00" if kind == b"C" else b"C0644 4 f\nevil\x00E\n"
            cmd = cmds[(i + k) % len(cmds)]
            rc, out, err = run(["--log", os.path.join(work, "log"), "--root", srv, "scp"] + cmd,
                               record + body)
            if rc != 1:
                fail("%r in %s: exit %d" % (record, cmd, rc))
            if out != b"\x00\x01scp: protocol error: Invalid file name.\n":
                fail("%r in %s: answer %r" % (record, cmd, out))
            after = tree(box)
            if after != before:
                fail("%r in %s created %s" % (record, cmd, sorted(after - before)))
    # Names that only look like steps or separators elsewhere are names of
    # their own here: whatever the mount makes of them, nothing appears but
    # that one name inside the folder the command names.
    # Each name and kind under one of two commands in turn.
    forms = ((["scp", "-t", "/in"], "in"), (["scp", "-r", "-t", "/in/sub"], "in/sub"))
    for k, kind in enumerate((b"C", b"D")):
        for i, name in enumerate((b"...", b"..\\escaped", b"sub\\..\\..\\escaped")):
            size = b"4" if kind == b"C" else b"0"
            body = b"evil\x00" if kind == b"C" else b"E\n"
            cmd, folder = forms[(i + k) % len(forms)]
            before = tree(box)
            rc, out, err = run(["--log", os.path.join(work, "log"), "--root", srv, "scp"] + cmd,
                               kind + b"0644 " + size + b" " + name + b"\n" + body)
            made = tree(box) - before
            if made - {os.path.join("srv", folder, os.fsdecode(name))}:
                fail("%r in %s created %s" % (name, cmd, sorted(made)))
            for m in made:
                path = os.path.join(box, m)
                if os.path.isdir(path):
                    os.rmdir(path)
                else:
                    os.remove(path)


def cut_transfer(work):
    srv = os.path.join(work, "cut")
    os.makedirs(srv)
    settings = os.path.join(work, "settings")
    with open(settings, "w") as f:
        f.write("HomePath = /\nProvider = StrellKroWin\n    MountPath = /\n    RootPath = %s\n"
                "    MountMode = List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir\n"
                "    DeleteIncompleteUploads = true\n" % srv)
    log = os.path.join(work, "cutlog")
    # One whole file, then one cut after 1000 of 100000 bytes.
    data = b"C0644 3 whole\nabc\x00C0644 100000 part\n" + b"p" * 1000
    rc, out, err = run(["--log", log, "--settings", settings, "scp", "scp", "-t", "/"], data)
    if rc != 1:
        fail("cut transfer: exit %d" % rc)
    if sorted(os.listdir(srv)) != ["whole"]:
        fail("cut transfer left %s" % sorted(os.listdir(srv)))
    text = open(log, "rb").read()
    for needle in (b"363273", b"bytesReceived=1000", b"DeleteIncompleteUpload"):
        if needle not in text:
            fail("cut transfer: the log lacks %r:\n%s" % (needle, text.decode("utf-8", "replace")))

    # Without the setting the part stays, as received.
    keep = os.path.join(work, "keep")
    os.makedirs(keep)
    rc, out, err = run(["--log", log, "--root", keep, "scp", "scp", "-t", "/"], data)
    if rc != 1 or sorted(os.listdir(keep)) != ["part", "whole"] or os.path.getsize(os.path.join(keep, "part")) != 1000:
        fail("cut transfer without the setting: exit %d, %s" % (rc, sorted(os.listdir(keep))))


# Starts the process with its control stream (descriptor 3) passed on half
# a second late by a child that holds no other descriptor of the session.
LATE_CONTROL = """#!%s
import os, sys, time
r, w = os.pipe()
if os.fork() == 0:
    os.closerange(0, 3)
    os.closerange(4, w)
    os.closerange(w + 1, 1024)
    time.sleep(0.5)
    while True:
        b = os.read(3, 65536)
        if not b:
            os._exit(0)
        os.write(w, b)
os.close(w)
os.dup2(r, 3)
os.close(r)
os.execv(%r, ["TssSubsys"] + sys.argv[1:])
"""


def early_end(work):
    # The client sends its records and ends its data before the server's
    # selection reaches the process (here the control stream is held back
    # by a wrapper): the session still begins and answers what was sent.
    srv = os.path.join(work, "early")
    os.makedirs(os.path.join(srv, "in"))
    real = os.path.join(os.path.dirname(os.path.abspath(HOST)), "KroServer64")
    wrapper = os.path.join(work, "late-control")
    with open(wrapper, "w") as f:
        f.write(LATE_CONTROL % (sys.executable, real))
    os.chmod(wrapper, 0o755)
    for data, want_rc, want_files in ((b"C0644 4 ..\nevil\x00", 1, []), (b"C0644 3 ok\nabc\x00", 0, ["ok"])):
        rc, out, err = run(["--exe", wrapper, "--log", os.path.join(work, "earlylog"), "--root", srv, "scp", "scp",
                            "-t", "/in"], data)
        if rc != want_rc or sorted(os.listdir(os.path.join(srv, "in"))) != want_files:
            fail("data ended before the selection, %r: exit %d, %s, answer %r" %
                 (data, rc, sorted(os.listdir(os.path.join(srv, "in"))), out))


def main():
    global HOST
    HOST = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        hostile_names(work)
        cut_transfer(work)
        early_end(work)
    print("scp hostile sender: ok")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The SCP engine when its control stream ends in the middle of a transfer
(the server that started the process has dropped the session) while the
client's stream stays open:

- an upload stops at once, in the middle of a file's data, although the
  client goes on sending: every file the process acknowledged before is on
  disk whole, the one cut is at most a prefix of what was sent;
- a download stops before the next file: the files the client received
  whole (the one in progress included, when its end arrived) are intact,
  no record of a further file follows.

Each stops within a few seconds, not after a grace period. A wrapper
between kro-host and the process relays the control stream (descriptor 3)
and ends it when a trigger file appears; the client's bytes keep flowing
through kro-host.

Usage: scp_control_end.py KRO_HOST
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

from sftp_frames import check, verdict

# kro-host, from the command line (set when the test runs).
HOST = None
# Well below the 30 s a grace period would allow, far above a loaded
# machine's delay in passing the end on.
PROMPT = 20.0

# Relays the control stream to the process until the trigger file exists,
# then ends it; the relaying child holds no other descriptor of the session.
WRAPPER = """#!%(python)s
import os, select, sys
r, w = os.pipe()
if os.fork() == 0:
    os.closerange(0, 3)
    os.closerange(4, w)
    os.closerange(w + 1, 1024)
    while not os.path.exists(%(trigger)r):
        if select.select([3], [], [], 0.02)[0]:
            b = os.read(3, 65536)
            if not b:
                break
            os.write(w, b)
    os._exit(0)
os.close(w)
os.dup2(r, 3)
os.close(r)
os.execv(%(exe)r, ["TssSubsys"] + sys.argv[1:])
"""

def read_exact(f, n):
    out = b""
    while len(out) < n:
        b = f.read(n - len(out))
        if not b:
            break
        out += b
    return out


def start(work, trigger, args):
    wrapper = os.path.join(work, "wrapper")
    with open(wrapper, "w") as f:
        f.write(WRAPPER % {"python": sys.executable, "trigger": trigger,
                           "exe": os.path.join(os.path.dirname(HOST), "KroServer64")})
    os.chmod(wrapper, 0o755)
    return subprocess.Popen([HOST, "--exe", wrapper, "--log", os.path.join(work, "host.log")] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)


def ended_in(p, t0):
    try:
        p.wait(PROMPT * 3)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return time.monotonic() - t0


def upload(work):
    srv = os.path.join(work, "up")
    os.makedirs(os.path.join(srv, "in"))
    trigger = os.path.join(work, "up-trigger")
    p = start(work, trigger, ["--root", srv, "scp", "scp", "-t", "/in"])
    sent = {}
    check(read_exact(p.stdout, 1) == b"\0", "upload: the process is ready")
    for i in range(3):
        name, data = "f%d" % i, os.urandom(1 << 20)
        p.stdin.write(b"C0644 %d %s\n" % (len(data), name.encode()))
        acked = read_exact(p.stdout, 1) == b"\0"
        p.stdin.write(data + b"\0")
        acked = acked and read_exact(p.stdout, 1) == b"\0"
        check(acked, "upload: %s acknowledged" % name)
        sent[name] = data
    # A file far larger than what passes before the end: the client keeps
    # sending while the control stream ends.
    big, blocks = os.urandom(1 << 20), 4096
    p.stdin.write(b"C0644 %d cut\n" % (blocks * len(big)))
    check(read_exact(p.stdout, 1) == b"\0", "upload: the large file's record acknowledged")

    def feed():
        try:
            for _ in range(blocks):
                p.stdin.write(big)
        except (BrokenPipeError, OSError):
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    # The control stream ends once the large file's data is being written.
    cut = os.path.join(srv, "in", "cut")
    deadline = time.monotonic() + PROMPT
    while time.monotonic() < deadline and not (os.path.exists(cut) and os.path.getsize(cut) >= 4 * len(big)):
        time.sleep(0.01)
    t0 = time.monotonic()
    open(trigger, "w").close()
    took = ended_in(p, t0)
    feeder.join(PROMPT)
    check(took < PROMPT, "upload: the process ended %.1f s after its control stream (under %d s)" % (took, PROMPT))
    check(not feeder.is_alive(), "upload: the client's stream is no longer taken")
    for name, data in sent.items():
        with open(os.path.join(srv, "in", name), "rb") as f:
            check(f.read() == data, "upload: the acknowledged %s is whole on disk" % name)
    with open(cut, "rb") as f:
        got = f.read()
    whole = big * (len(got) // len(big) + 1)
    check(len(got) < blocks * len(big) and got == whole[:len(got)],
          "upload: the cut file holds a prefix of what was sent (%d bytes)" % len(got))


def download(work):
    srv = os.path.join(work, "down")
    os.makedirs(os.path.join(srv, "out"))
    files = {}
    for i in range(4):
        files["g%d" % i] = os.urandom(4 << 20)
        with open(os.path.join(srv, "out", "g%d" % i), "wb") as f:
            f.write(files["g%d" % i])
    trigger = os.path.join(work, "down-trigger")
    p = start(work, trigger, ["--root", srv, "scp", "scp", "-f", "/out/g*"])
    p.stdin.write(b"\0")
    got = []

    def take_file(ack_end):
        line = b""
        while not line.endswith(b"\n"):
            b = p.stdout.read(1)
            if not b:
                return None
            line += b
        if not line.startswith(b"C"):
            return line
        name, size = line.split()[2].decode(), int(line.split()[1])
        p.stdin.write(b"\0")
        data = read_exact(p.stdout, size)
        status = read_exact(p.stdout, 1)
        if ack_end and status == b"\0":
            p.stdin.write(b"\0")
        got.append((name, data, status))
        return line

    for _ in range(2):
        take_file(True)
    # The third file's record is answered and its data has begun to arrive
    # when the control stream ends; the rest of it is still read.
    line = b""
    while not line.endswith(b"\n"):
        line += p.stdout.read(1) or b"\n"
    t0 = None
    try:
        name, size = line.split()[2].decode(), int(line.split()[1])
        p.stdin.write(b"\0")
        data = read_exact(p.stdout, 1 << 16)
        t0 = time.monotonic()
        open(trigger, "w").close()
        time.sleep(0.3)
        data += read_exact(p.stdout, size - len(data))
        status = read_exact(p.stdout, 1)
        got.append((name, data, status))
        if status == b"\0":
            p.stdin.write(b"\0")
    except (BrokenPipeError, OSError, IndexError, ValueError):
        pass
    if t0 is None:
        check(False, "download: the third file's record arrived (%r)" % line)
        t0 = time.monotonic()
    rest = p.stdout.read()
    took = ended_in(p, t0)
    check(took < PROMPT, "download: the process ended %.1f s after its control stream (under %d s)" % (took, PROMPT))
    whole = [(name, data) for name, data, status in got if status == b"\0"]
    check(len(whole) >= 2, "download: the files sent whole before the end arrived (%s)"
          % [g[0] for g in whole])
    for name, data in whole:
        check(data == files.get(name), "download: %s, sent whole, is intact" % name)
    check(b"C0" not in rest, "download: no further file is started after the end (%r)" % rest[:80])


def main():
    with tempfile.TemporaryDirectory() as work:
        upload(work)
        download(work)
    return verdict("scp transfers stop promptly when the control stream ends, with nothing acknowledged lost")


if __name__ == "__main__":
    HOST = os.path.abspath(sys.argv[1])
    sys.exit(main())

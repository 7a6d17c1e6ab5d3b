#!/usr/bin/python3
"""The SCP engine when its control stream ends in the middle of a transfer
(the server that started the process has dropped the session) while the
client's stream stays open:

- an upload stops at once, in the middle of a file's data, although the
  client goes on sending: every file the process acknowledged before is on
  disk whole; the one cut, a new file, is exactly the prefix of what was
  sent that its transfer-end record counts, with that size; an existing
  larger file holds that prefix followed by its own old tail, with its old
  size (as OpenSSH's scp sink leaves it); a file opened without system
  buffering is cut like a new one;
- a download stops before the next file: the process ends without taking
  the client's answer to the file under way (its output ends: the event
  that says it saw the end; only then is the answer sent), the files the
  client received whole (the one in progress included, when its end
  arrived) are intact, no record of a further file follows.

Each stops within a few seconds, not after a grace period. A wrapper
between kro-host and the process relays the control stream (descriptor 3)
and ends it when a trigger file appears; the client's bytes keep flowing
through kro-host.

Usage: scp_control_end.py KRO_HOST
"""
import functools
import os
import select
import subprocess
import sys
import tempfile
import threading
import time

from sftp_frames import PAGE, check, tagged_bytes, transfer_end, verdict

# The same bytes serve every upload: making them is most of this test's
# processor time, which a loaded machine stretches many times over.
tagged_bytes = functools.lru_cache(maxsize=None)(tagged_bytes)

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


def read_to_end(f, deadline):
    """What f gives until it ends or the deadline passes, and whether it
    ended."""
    out = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([f], [], [], left)[0]:
            return out, False
        b = f.read(1 << 16)
        if not b:
            return out, True
        out += b


def write_all(f, data):
    """Writes all of data: a write to a full pipe that a signal
    interrupts takes only part of it, and the rest follows."""
    view = memoryview(data)
    while view:
        n = f.write(view)
        view = view[n or 0:]


def start(work, trigger, args, env=None):
    wrapper = os.path.join(work, "wrapper")
    with open(wrapper, "w") as f:
        f.write(WRAPPER % {"python": sys.executable, "trigger": trigger,
                           "exe": os.path.join(os.path.dirname(HOST), "KroServer64")})
    os.chmod(wrapper, 0o755)
    return subprocess.Popen([HOST, "--exe", wrapper, "--log", os.path.join(work, "host.log")] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, env=env)


def ended_in(p, t0):
    try:
        p.wait(PROMPT * 3)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return time.monotonic() - t0


# The cut file: what is announced, what the client sends of it (never all,
# so the transfer cannot end before the control stream does), and where
# the end comes: once this much of it is on disk.
CUT_SIZE = 48 << 20
CUT_SENT = 40 << 20
CUT_AT = 4 << 20
# What an existing larger file holds before the upload.
OLD_SIZE = CUT_SIZE + (1 << 20)


def upload(work, kind):
    """The control stream ends in the middle of an upload onto a new file
    ("new"), onto an existing larger file ("larger") and onto a new file
    that the process opens without system buffering ("nobuf")."""
    srv = os.path.join(work, "up-" + kind)
    os.makedirs(os.path.join(srv, "in"))
    trigger = os.path.join(work, "up-trigger-" + kind)
    env = dict(os.environ)
    env.pop("TRSSHSERVER_NOBUFFERING", None)
    if kind == "nobuf":
        env["TRSSHSERVER_NOBUFFERING"] = "AllFiles"
    cut = os.path.join(srv, "in", "cut")
    old = tagged_bytes(OLD_SIZE, 3) if kind == "larger" else None
    if old:
        with open(cut, "wb") as f:
            f.write(old)
    log = os.path.join(work, "host.log")
    mark = os.path.getsize(log) if os.path.exists(log) else 0
    p = start(work, trigger, ["--root", srv, "scp", "scp", "-t", "/in"], env)
    sent = {}
    check(read_exact(p.stdout, 1) == b"\0", "upload %s: the process is ready" % kind)
    for i in range(3):
        name, data = "f%d" % i, tagged_bytes(1 << 20, 10 + i)
        write_all(p.stdin, b"C0644 %d %s\n" % (len(data), name.encode()))
        acked = read_exact(p.stdout, 1) == b"\0"
        write_all(p.stdin, data + b"\0")
        acked = acked and read_exact(p.stdout, 1) == b"\0"
        check(acked, "upload %s: %s acknowledged" % (kind, name))
        sent[name] = data
    # A file larger than what is sent of it: the client keeps its stream
    # open while the control stream ends.
    big = tagged_bytes(CUT_SENT, 1)
    write_all(p.stdin, b"C0644 %d cut\n" % CUT_SIZE)
    check(read_exact(p.stdout, 1) == b"\0", "upload %s: the large file's record acknowledged" % kind)

    def feed():
        try:
            write_all(p.stdin, big)
        except (BrokenPipeError, OSError):
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()

    # The control stream ends once the large file's data is being written
    # (an existing file keeps its size: its bytes tell).
    def arrived():
        try:
            with open(cut, "rb") as f:
                f.seek(CUT_AT - PAGE)
                return f.read(PAGE) == big[CUT_AT - PAGE:CUT_AT]
        except OSError:
            return False

    deadline = time.monotonic() + PROMPT
    while time.monotonic() < deadline and not arrived():
        time.sleep(0.01)
    t0 = time.monotonic()
    open(trigger, "w").close()
    took = ended_in(p, t0)
    feeder.join(PROMPT)
    check(took < PROMPT, "upload %s: the process ended %.1f s after its control stream (under %d s)"
          % (kind, took, PROMPT))
    check(not feeder.is_alive(), "upload %s: the client's stream is no longer taken" % kind)
    for name, data in sent.items():
        with open(os.path.join(srv, "in", name), "rb") as f:
            check(f.read() == data, "upload %s: the acknowledged %s is whole on disk" % (kind, name))
    with open(cut, "rb") as f:
        got = f.read()
    with open(log, errors="replace") as f:
        f.seek(mark)
        rec = transfer_end(f.read(), "/in/cut")
    if not check(rec is not None, "upload %s: the transfer-end record of the cut file is written" % kind):
        return
    written, final = int(rec.get("bytesWritten", -1)), int(rec.get("finalSize", -1))
    check(CUT_AT <= written < CUT_SENT, "upload %s: the record counts %d bytes written, of the %d sent"
          % (kind, written, CUT_SENT))
    if old:
        check(len(got) == final == OLD_SIZE and got == big[:written] + old[written:],
              "upload %s: the file holds the %d bytes received, then its old tail, with its old size %d"
              " (it has %d bytes, finalSize %d)" % (kind, written, OLD_SIZE, len(got), final))
    else:
        check(len(got) == final == written and got == big[:written],
              "upload %s: the cut file is the prefix of %d bytes the record counts (it has %d bytes, finalSize %d)"
              % (kind, written, len(got), final))


def download(work):
    srv = os.path.join(work, "down")
    os.makedirs(os.path.join(srv, "out"))
    files = {}
    for i in range(4):
        files["g%d" % i] = tagged_bytes(4 << 20, 20 + i)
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
    t0, status, rest = None, None, b""
    try:
        name, size = line.split()[2].decode(), int(line.split()[1])
        p.stdin.write(b"\0")
        data = read_exact(p.stdout, 1 << 16)
        t0 = time.monotonic()
        open(trigger, "w").close()
        data += read_exact(p.stdout, size - len(data))
        status = read_exact(p.stdout, 1)
        got.append((name, data, status))
    except (BrokenPipeError, OSError, IndexError, ValueError):
        pass
    if t0 is None:
        check(False, "download: the third file's record arrived (%r)" % line)
        t0 = time.monotonic()
    # Having seen its control stream end, the process takes nothing more
    # of the client's: it ends without the answer to the file sent. Its
    # output's end says that it saw the end; the answer is sent only then
    # (a process that had not seen the end would start the next file).
    rest, ended = read_to_end(p.stdout, t0 + PROMPT)
    check(ended, "download: the process ends after its control stream without the client's answer to the last file")
    try:
        if status == b"\0":
            p.stdin.write(b"\0")
    except (BrokenPipeError, OSError):
        pass
    if not ended:
        rest += read_to_end(p.stdout, time.monotonic() + PROMPT)[0]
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
        for kind in ("new", "larger", "nobuf"):
            upload(work, kind)
        download(work)
    return verdict("scp transfers stop promptly when the control stream ends, with nothing acknowledged lost")


if __name__ == "__main__":
    HOST = os.path.abspath(sys.argv[1])
    sys.exit(main())

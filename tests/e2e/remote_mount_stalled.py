#!/usr/bin/env python3
"""A remote-SFTP mount whose SFTP server stops answering while its sshd goes
on (OpenSSH's sftp-server stopped with SIGSTOP behind a private sshd), with
kro-host's default options but Sftp\\RequestTimeout, and a mount whose
server's bytes come through a slow link:

- a table of the request kinds that wait on the stopped server: a STAT, a
  READ, a WRITE, 64 and 200 pipelined WRITEs, a READDIR and a CLOSE after
  writes. Each is
  sent once the server is stopped, and the test waits until its bytes lie
  in the server's input. Each fails with "No media in drive." (a lost
  connection) within the bound, a local mount's STAT sent after it is
  answered no later, and the next request connects anew and works once the
  server is back. With a bound far longer than the test, a client that
  leaves while the same requests wait ends kro-host and the process within
  seconds, and so does one whose input ends while a READ waits (its output
  still open: the READ is answered first);
- transfers through OpenSSH's sftp: a `get` of a large file (read ahead)
  and a `put` (writes in flight), with the server stopped while it is
  busy with them: sftp ends with an error within the bound;
- a listing through a relay that passes the server's bytes at 8 KiB/s,
  with a bound of 2 s (twice the slowest link the bound allows): each of
  its replies takes about twice the bound to come, with bytes of it coming
  all along, and it is listed whole;
- the client's input closed while replies are still coming over a slow
  link: a batch of WRITEs through a relay that passes the mount's bytes
  at 512 KiB/s, and one at 12 KiB/s (slower than a WRITE per 2 s, with
  little buffered on the way), each acknowledged (seconds after the input
  ended) and written, and a READ through one that passes the server's bytes at
  3 KiB/s, answered in full; and a batch of WRITEs through a hop that
  takes the mount's bytes at once and passes them on at 8 KiB/s (4 s a
  WRITE, nothing coming back meanwhile), each acknowledged and written.

Usage: remote_mount_stalled.py KRO-HOST [--hop RATE COUNT]
A missing peer skips (77), or fails under CI=true.
"""
import array
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

from jump_hosts import JumpPair, host_env, mount_settings, write_private
from sftp_frames import (CLOSE, CREAT, DATA, FAILURE, OPEN, READ, READDIR, RD, STAT, TRUNC, WR, WRITE, HostSession,
                         check, s, u32, u64, verdict)

# kro-host's path, from the command line (set by main).
HOST = None
BOUND = 3  # the mount's RequestTimeout in the table
# What a failure may take beyond the bound: on a loaded machine answering
# 200 failed WRITEs took 5 s beyond it. Still far from a time-out per
# request (200 of them) or none.
SLACK = 10


def processes():
    """{pid: (parent pid, the program's file name)}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            exe = os.readlink(f"/proc/{entry}/exe").encode()
        except (OSError, IndexError, ValueError):
            continue
        found[int(entry)] = (parent, os.path.basename(exe))
    return found


def below(pid, name, table=None):
    """The processes named `name` below pid."""
    table = table or processes()
    out = []
    for p, (_, cmd) in table.items():
        if cmd != name:
            continue
        up = p
        while up in table and up > 1:
            up = table[up][0]
            if up == pid:
                out.append(p)
                break
    return out


def queued_input(pid):
    """The bytes waiting in a process's standard input (a pipe); None when
    that cannot be seen."""
    try:
        fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        n = array.array("i", [0])
        fcntl.ioctl(fd, termios.FIONREAD, n)
        return n[0]
    except OSError:
        return None
    finally:
        os.close(fd)


def read_bytes(pid):
    """The bytes a process has read so far (/proc/PID/io), or None."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def logins_of(sshd):
    return sshd.text().count("Accepted publickey for ")


def wait_until(cond, timeout=10, step=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


class Stopper:
    """Stops and resumes the sftp-server that one session of the pair's sshd
    started."""

    def __init__(self, sshd):
        self.sshd = sshd
        self.before = set(below(sshd.proc.pid, b"sftp-server"))
        self.pid = None

    def find(self):
        new = [p for p in below(self.sshd.proc.pid, b"sftp-server") if p not in self.before]
        if len(new) == 1:
            self.pid = new[0]
        return self.pid

    def stop(self):
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGCONT)
            except OSError:
                pass


def settings(work, pair, name, bound, port=None):
    """The remote mount at /remote (through `port` in place of sshd's when
    given) and a local mount at /local."""
    text = mount_settings(pair.data, pair.b, pair.user, pair.key_blob).replace("MountPath = /\n",
                                                                              "MountPath = /remote\n")
    if port:
        text = text.replace(f"Port = {pair.b.port}\n", f"Port = {port}\n")
    text += f"    Sftp\n        RequestTimeout = {bound}\n"
    text += ("Provider = StrellKroWin\n    MountPath = /local\n"
             f"    RootPath = {work}/local\n    MountMode = List,ReadExist\n")
    return write_private(os.path.join(work, name), text)


BLOCK = 32768


def setup_read(sess):
    h = sess.open(b"/remote/big", RD)
    return [(READ, s(h) + u64(0) + u32(BLOCK))] if h else None


def setup_write(count):
    def setup(sess):
        h = sess.open(b"/remote/out", WR | CREAT | TRUNC)
        return [(WRITE, s(h) + u64(i * BLOCK) + s(os.urandom(BLOCK))) for i in range(count)] if h else None
    return setup


def setup_readdir(sess):
    h = sess.opendir(b"/remote/many")
    return [(READDIR, s(h))] if h else None


def setup_close_after_writes(sess):
    h = sess.open(b"/remote/closed", WR | CREAT | TRUNC)
    if h is None:
        return None
    for i in range(4):
        sess.request(WRITE, s(h) + u64(i * BLOCK) + s(os.urandom(BLOCK)))
    if [HostSession.status_of(sess.reply(20)) for _ in range(4)] != [0] * 4:
        return None
    return [(CLOSE, s(h))]


def setup_stat(sess):
    return [(STAT, s(b"/remote/"))]


CASES = [
    ("STAT", setup_stat),
    ("READ", setup_read),
    ("WRITE", setup_write(1)),
    ("64 pipelined WRITEs", setup_write(64)),
    ("200 pipelined WRITEs", setup_write(200)),
    ("READDIR", setup_readdir),
    ("CLOSE after writes", setup_close_after_writes),
]


def stalled(work, pair, name, setup, bound, all_taken=True):
    """A session whose server is stopped with `name`'s requests sent to
    it: the session, the stopper, the requests' count and when the first
    was sent; None when the set-up failed. all_taken: kro-host must take
    every request (within the bound it has to)."""
    sess = HostSession(HOST, work, settings(work, pair, name.replace(" ", "-"), bound), env=host_env(),
                       log_name=name.replace(" ", "-") + ".log")
    stopper = Stopper(pair.b)
    ok = sess.init() and sess.stat(20, b"/remote/") == 0 and stopper.find()
    requests = setup(sess) if ok else None
    if not check(requests is not None, f"{name}: the set-up works", sess.log_text()):
        sess.end()
        stopper.resume()
        return None
    stopper.stop()
    waiting = queued_input(stopper.pid)
    # Sent from a thread of their own: kro-host may stop taking them while
    # the server holds the first ones.
    def send_all():
        try:
            for kind, body in requests:
                sess.request(kind, body)
        except OSError:
            pass  # the client has left meanwhile

    sender = threading.Thread(target=send_all, daemon=True)
    sent = time.monotonic()
    sender.start()
    sender.join(BOUND + SLACK + 10 if all_taken else 0.5)
    if all_taken and not check(not sender.is_alive(), f"{name}: kro-host takes the requests"):
        sess.end()
        stopper.resume()
        return None
    # The requests have reached the stopped server once their bytes lie in
    # its input (the first ones at least: a full pipe holds sshd back).
    size = min(sum(len(b) for _, b in requests), 16384)
    check(waiting is not None and wait_until(lambda: (queued_input(stopper.pid) or 0) >= waiting + size),
          f"{name}: the request is pending at the server ({queued_input(stopper.pid)} bytes in its input)")
    return sess, stopper, len(requests), sent


def fails_within_bound(work, pair, name, setup):
    got = stalled(work, pair, name, setup, BOUND)
    if got is None:
        return
    sess, stopper, count, sent = got
    try:
        sess.request(STAT, s(b"/local/"))
        local_at = None
        codes = []
        first = None
        last_at = None
        for _ in range(count + 1):
            r = sess.reply(BOUND + SLACK + 20)
            if r is None:
                break
            rid = int.from_bytes(r[1][:4], "big")
            if rid == sess.next_id - 1:
                local_at = time.monotonic() - sent
                local = HostSession.status_of(r)
            else:
                if not codes:
                    first = HostSession.message_of(r)
                codes.append(HostSession.status_of(r))
                last_at = time.monotonic() - sent
        # What reached the server fails as a lost connection ("No media in
        # drive."); requests the mount takes after it gave up find their
        # handle invalid; both are failures (4) to a version 3 client.
        check(len(codes) == count and codes.count(FAILURE) == count and first == NO_MEDIA,
              f"{name}: fails as a lost connection ({codes.count(FAILURE)} of {count} failed, "
              f"{len(codes)} answered, the first with {first!r})", sess.log_text())
        check(last_at is not None and last_at < BOUND + SLACK,
              f"{name}: within the bound of {BOUND} s ({last_at and round(last_at, 1)} s)")
        check(local_at is not None and local == 0 and (last_at is None or local_at <= last_at + 0.2),
              f"{name}: the local mount's request sent after it is answered no later "
              f"({local_at and round(local_at, 1)} s)")
        logins = logins_of(pair.b)
        stopper.resume()
        code = sess.stat(20, b"/remote/")
        check(code == 0 and logins_of(pair.b) == logins + 1,
              f"{name}: the next request connects anew and works (status {code}, "
              f"{logins_of(pair.b) - logins} logins)", sess.log_text())
    finally:
        stopper.resume()
        sess.end()


def leaves_while_waiting(work, pair, name, setup):
    got = stalled(work, pair, name + ", client leaves", setup, 600, all_taken=False)
    if got is None:
        return
    sess, stopper, _, _ = got
    try:
        server = below(sess.proc.pid, b"KroServer64")
        # The bound is 600 s: ending within a minute tells the leave from it,
        # also on a loaded machine (where it took over 6 s).
        gone = sess.leave(within=60)
        check(gone is not None and gone < 60, f"{name}: kro-host ends when the client leaves while it waits "
              f"({gone and round(gone, 1)} s)", sess.log_text())
        check(server and wait_until(lambda: all(not os.path.exists(f"/proc/{p}") for p in server), 60),
              f"{name}: so does KroServer64 ({server})")
    finally:
        stopper.resume()
        sess.end()


def input_ends_while_waiting(work, pair):
    """The client's input ends (its output stays open) while a READ waits on
    the stopped server, with a bound far longer than the test: the READ is
    answered within the leaving client's grace and kro-host ends."""
    name = "READ, client's input ends"
    got = stalled(work, pair, name, setup_read, 600)
    if got is None:
        return
    sess, stopper, _, _ = got
    try:
        ended = time.monotonic()
        sess.proc.stdin.close()
        r = sess.reply(GRACE + SLACK + 10)
        took = time.monotonic() - ended
        check(r is not None and HostSession.status_of(r) == FAILURE and took < GRACE + SLACK,
              f"{name}: the READ is answered within the grace ({HostSession.status_of(r)}, {took:.1f} s)",
              sess.log_text())
        try:
            sess.proc.wait(GRACE + SLACK + 5)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - ended
        check(sess.proc.poll() is not None and took < GRACE + SLACK + 1,
              f"{name}: kro-host ends ({sess.proc.poll()}, {took:.1f} s)", sess.log_text())
    finally:
        stopper.resume()
        sess.end()


NO_MEDIA = "No media in drive."
GRACE = 2  # what a leaving client's requests get


def transfer(work, pair, name, command, busy):
    """OpenSSH's sftp through kro-host runs one transfer; the server is
    stopped once busy() says it is busy with it: sftp ends with an error
    within the bound."""
    conf = settings(work, pair, name.replace(" ", "-"), BOUND)
    stopper = Stopper(pair.b)
    batch = os.path.join(work, "batch")
    with open(batch, "w") as f:
        f.write(command + "\n")
    sftp = subprocess.Popen(["sftp", "-q", "-b", batch, "-D", f"{HOST} --settings {conf} sftp"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=host_env())
    try:
        if not check(wait_until(lambda: stopper.find() and busy(stopper.pid), 20, 0.0005),
                     f"{name}: the server is busy with the transfer"):
            return
        stopper.stop()
        stopped = time.monotonic()
        try:
            out = sftp.communicate(timeout=BOUND + 20)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            out = "(still running)"
        took = time.monotonic() - stopped
        check(sftp.returncode not in (None, 0), f"{name}: sftp ends with an error (exit {sftp.returncode})", out)
        check(took < BOUND + SLACK + 1, f"{name}: within the bound of {BOUND} s ({took:.1f} s)", out)
    finally:
        stopper.resume()
        if sftp.poll() is None:
            sftp.kill()
            sftp.wait()


class Relay:
    """A TCP relay on 127.0.0.1 to a port: the server's bytes pass at `rate`
    bytes a second, the client's at `up` (None: at once). With `window`, the
    client's side takes in no more than about that many bytes ahead of what
    it passed on (its receive buffer), as a slow link's own buffers do: the
    client's bytes then leave it at the link's rate, not at once. With
    `buffering`, it takes the client's bytes at once, whatever their count,
    and passes them on at `up`, as a proxy or a jump host does."""

    def __init__(self, port, rate, up=None, window=None, buffering=False):
        self.port_to, self.rate, self.up, self.buffering = port, rate, up, buffering
        self.sock = socket.socket()
        if window:
            # Before listen: an accepted socket takes it from the listener.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.port_to))
            up = self._buffered if self.buffering else self._pass
            threading.Thread(target=up, args=(c, u, self.up), daemon=True).start()
            threading.Thread(target=self._pass, args=(u, c, self.rate), daemon=True).start()

    @staticmethod
    def _pass(a, b, rate):
        chunk = max(1024, rate // 64) if rate else 65536
        try:
            while True:
                data = a.recv(chunk)
                if not data:
                    break
                b.sendall(data)
                if rate:
                    time.sleep(len(data) / rate)
        except OSError:
            pass
        Relay._shut(a, b)

    @staticmethod
    def _shut(a, b):
        """Ends both directions of both sockets, whichever are still open."""
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    @staticmethod
    def _buffered(a, b, rate):
        """Reads from `a` as fast as it comes and writes to `b` at `rate`."""
        held = bytearray()
        more = threading.Condition()
        ended = []

        def take():
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    with more:
                        held.extend(data)
                        more.notify()
            except OSError:
                pass
            with more:
                ended.append(True)
                more.notify()

        threading.Thread(target=take, daemon=True).start()
        chunk = max(1024, rate // 64)
        try:
            while True:
                with more:
                    while not held and not ended:
                        more.wait()
                    if not held:
                        break
                    data = bytes(held[:chunk])
                    del held[:chunk]
                b.sendall(data)
                time.sleep(len(data) / rate)
        except OSError:
            pass
        Relay._shut(a, b)

    def close(self):
        self.sock.close()


def slow_listing(work, pair):
    """A listing through a relay that passes the server's bytes at 8 KiB/s
    with a bound of 2 s (twice the slowest link it allows): each reply of
    100 long names is one SSH packet of about 30 KB, which takes about
    twice the bound to come, and bytes of it keep coming."""
    relay = Relay(pair.b.port, 8192)
    sess = HostSession(HOST, work, settings(work, pair, "slow", 2, port=relay.port), env=host_env(),
                       log_name="slow.log")
    try:
        ok = sess.init()
        started = time.monotonic()
        names = sess.listing(b"/remote/slow/", timeout=60) if ok else None
        took = time.monotonic() - started
        listed = [n for n in names or [] if n not in (b".", b"..")]
        check(len(listed) == SLOW_NAMES, f"slow link: the listing of {SLOW_NAMES} names is whole "
              f"({len(listed)} names, {took:.1f} s)", sess.log_text())
    finally:
        sess.end()
        relay.close()


SLOW_NAMES = 200


def input_ends_on_slow_link(work, pair, name, relay, bound, opened, requests, answered):
    """kro-host through `relay`: the file opened as `opened` (path, flags),
    requests(handle) sent from a thread and the client's input closed
    after them (its output stays open). Each reply must pass answered(i,
    reply); the replies, or None when the set-up failed."""
    sess = HostSession(HOST, work, settings(work, pair, name.replace(" ", "-"), bound, port=relay.port),
                       env=host_env(), log_name=name.replace(" ", "-") + ".log")
    try:
        h = sess.open(*opened) if sess.init() else None
        if not check(h is not None, f"{name}: the file opens", sess.log_text()):
            return None
        sent = requests(h)

        def send_all():
            try:
                for kind, body in sent:
                    sess.request(kind, body)
                sess.proc.stdin.close()
            except OSError:
                pass

        threading.Thread(target=send_all, daemon=True).start()
        started = time.monotonic()
        replies = []
        while len(replies) < len(sent):
            r = sess.reply(bound + SLACK + 10)
            if r is None:
                break
            replies.append(r)
        took = time.monotonic() - started
        good = sum(1 for i, r in enumerate(replies) if answered(i, r))
        check(good == len(sent), f"{name}: each of the {len(sent)} requests is answered in full after the input "
              f"ended ({good} of {len(replies)} replies, {took:.1f} s)", sess.log_text())
        return replies
    finally:
        sess.end()
        relay.close()


def slow_links(work, pair):
    """The client's input ends while replies are still coming over a slow
    link, its output open: every reply comes, as with OpenSSH's own client
    and server over the same link. A batch of WRITEs through a relay that
    passes the mount's bytes at UPLINK bytes a second, whose
    acknowledgements come long after the input ended, each written; and a
    READ through one that passes the server's bytes at DOWNLINK bytes a
    second (over twice the slowest link the bound allows), whose reply
    takes a few seconds."""
    blocks = [os.urandom(BLOCK) for _ in range(UPLINK_WRITES)]
    input_ends_on_slow_link(
        work, pair, "slow uplink", Relay(pair.b.port, None, up=UPLINK), BOUND, (b"/remote/uplink", WR | CREAT | TRUNC),
        lambda h: [(WRITE, s(h) + u64(i * BLOCK) + s(b)) for i, b in enumerate(blocks)],
        lambda i, r: HostSession.status_of(r) == 0)
    with open(os.path.join(pair.data, "uplink"), "rb") as f:
        written = f.read()
    check(written == b"".join(blocks), f"slow uplink: the file holds every block ({len(written)} bytes)")
    # Slower than one WRITE per grace: a WRITE reaches the server whole
    # only after more than 2 s, so nothing comes back meanwhile; the mount's
    # own bytes, taken in at the link's rate, show it at work.
    slow_blocks = [os.urandom(BLOCK) for _ in range(SLOWER_WRITES)]
    input_ends_on_slow_link(
        work, pair, "uplink slower than a WRITE per 2 s", Relay(pair.b.port, None, up=SLOWER_UPLINK, window=4096),
        SLOWER_BOUND, (b"/remote/slower", WR | CREAT | TRUNC),
        lambda h: [(WRITE, s(h) + u64(i * BLOCK) + s(b)) for i, b in enumerate(slow_blocks)],
        lambda i, r: HostSession.status_of(r) == 0)
    with open(os.path.join(pair.data, "slower"), "rb") as f:
        written = f.read()
    check(written == b"".join(slow_blocks),
          f"uplink slower than a WRITE per 2 s: the file holds every block ({len(written)} bytes)")
    buffering_hop(work, pair, HOP_RATE, HOP_WRITES)
    input_ends_on_slow_link(
        work, pair, "slow downlink", Relay(pair.b.port, DOWNLINK), DOWNLINK_BOUND, (b"/remote/big", RD),
        lambda h: [(READ, s(h) + u64(0) + u32(DOWNLINK_READ))],
        lambda i, r: r[0] == DATA and len(r[1]) == 4 + 4 + DOWNLINK_READ)


def buffering_hop(work, pair, rate, count):
    """The client's input ends after `count` WRITEs that a hop took in at
    once and passes on at `rate` bytes a second, each slower than a WRITE
    per 2 s: nothing comes back and nothing more is taken in for seconds
    at a time, and still each WRITE is acknowledged and the file lands
    whole."""
    name = f"hop buffering at {rate >> 10} KiB a second"
    blocks = [os.urandom(BLOCK) for _ in range(count)]
    path = b"/remote/hop-%d" % rate
    input_ends_on_slow_link(
        work, pair, name, Relay(pair.b.port, None, up=rate, buffering=True), HOP_BOUND, (path, WR | CREAT | TRUNC),
        lambda h: [(WRITE, s(h) + u64(i * BLOCK) + s(b)) for i, b in enumerate(blocks)],
        lambda i, r: HostSession.status_of(r) == 0)
    with open(os.path.join(pair.data, path[len(b"/remote/"):].decode()), "rb") as f:
        written = f.read()
    check(written == b"".join(blocks), f"{name}: the file holds every block ({len(written)} of "
          f"{count * BLOCK} bytes)")


HOP_RATE = 8 << 10  # a WRITE of BLOCK bytes takes 4 s
HOP_WRITES = 3
HOP_BOUND = 30  # RequestTimeout
UPLINK = 512 << 10
UPLINK_WRITES = 64
SLOWER_UPLINK = 12 << 10  # a WRITE of BLOCK bytes takes 2.7 s
SLOWER_WRITES = 4
SLOWER_BOUND = 30  # RequestTimeout: what ends the wait here is the grace alone
DOWNLINK = 3 << 10
DOWNLINK_BOUND = 6
DOWNLINK_READ = 12 << 10


def main():
    global HOST
    HOST = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="kro-stalled-")
    try:
        if sys.argv[2:3] == ["--hop"]:
            # By hand: remote_mount_stalled.py KRO-HOST --hop RATE COUNT
            # (a buffering hop at RATE bytes a second, COUNT WRITEs).
            os.makedirs(os.path.join(work, "local"))
            with JumpPair(HOST, "kro-stalled-sshd-") as pair:
                buffering_hop(work, pair, int(sys.argv[3]), int(sys.argv[4]))
        else:
            run(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount, stalled server")


def run(work):
    os.makedirs(os.path.join(work, "local"))
    with JumpPair(HOST, "kro-stalled-sshd-") as pair:
        with open(os.path.join(pair.data, "big"), "wb") as f:
            f.truncate(512 << 20)
        for folder, count, length in (("many", 300, 30), ("slow", SLOW_NAMES, 100)):
            os.makedirs(os.path.join(pair.data, folder))
            for i in range(count):
                open(os.path.join(pair.data, folder, ("%04d-" % i).ljust(length, "n")), "w").close()
        for name, setup in CASES:
            fails_within_bound(work, pair, name, setup)
        for name, setup in CASES:
            leaves_while_waiting(work, pair, name, setup)
        input_ends_while_waiting(work, pair)
        transfer(work, pair, "get of a large file", "get /remote/big /dev/null",
                 lambda pid: (read_bytes(pid) or 0) > (4 << 20))
        put_source = os.path.join(work, "put-source")
        with open(put_source, "wb") as f:
            f.truncate(512 << 20)
        put_target = os.path.join(pair.data, "put-target")
        transfer(work, pair, "put of a large file", f"put {put_source} /remote/put-target",
                 lambda pid: os.path.exists(put_target) and os.path.getsize(put_target) > (4 << 20))
        slow_listing(work, pair)
        slow_links(work, pair)


if __name__ == "__main__":
    sys.exit(main())

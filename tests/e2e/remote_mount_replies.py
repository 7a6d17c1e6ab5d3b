#!/usr/bin/env python3
"""A remote-SFTP mount whose SFTP server (a scripted one that a private sshd
runs in place of its sftp-server) answers badly, driven through kro-host by
a client of raw SFTP frames:

- a READ reply that trickles one byte at a time: the READ fails within the
  mount's RequestTimeout, a local mount's STAT sent behind it is answered
  no later, and a client that leaves while the reply trickles ends kro-host
  and the process within the leaving client's grace (the trickle does not
  restart it);
- a server that never answers one READ and answers every later one at
  once, while the client sends one READ of the file a second: the skipped
  READ fails at about the mount's RequestTimeout (the replies to the later
  ones do not keep it waiting), and every READ gets its reply;
- a server version of 0, 7 or 4294967295: the start is refused with a log
  record that names the version, and the request fails at once;
- a server that dies (kill -9) or answers with a wrong or a repeated
  request id: the request fails with "No media in drive.", the answer of
  every lost connection;
- a server whose status text begins with the mount's own prefix and holds
  terminal escapes, CR LF and 3,000 more bytes (as status 6 and as status
  4): the client gets "No media in drive." for the one and a cleaned text
  of at most 1,000 characters for the other, and the log holds no escape.

Usage: remote_mount_replies.py KRO-HOST
       remote_mount_replies.py --server MODE   (the scripted SFTP server)
A missing peer skips (77), or fails under CI=true.
"""
import os
import shutil
import signal
import struct
import sys
import tempfile
import time

from jump_hosts import JumpPair, host_env, mount_settings, write_private
from sftp_frames import (ATTRS, CLOSE, DATA, FAILURE, FSTAT, HANDLE, INIT, LSTAT, NAME, OPEN, OPENDIR, RD, READ,
                         REALPATH, STAT, STATUS, VERSION, HostSession, Reader, StdioServer, check, s, u32, u64,
                         verdict)

BOUND = 2  # the mount's RequestTimeout
GRACE = 2  # what a leaving client's requests get
SLACK = 2.5  # what an answer may take beyond its bound
NO_MEDIA = "No media in drive."
# A status text as a hostile server may send it: the mount's own prefix,
# a title and a screen clear for the client's terminal, a line break and
# 3,000 more bytes.
HOSTILE = b"StrellKroSftp: \x1b]0;owned\x07\x1b[2J\r\nfake prompt$ " + b"x" * 3000


def server(mode):
    """A version 3 SFTP server on standard input and output (sshd runs it)
    with one folder "/" and one file "/f" of 1 MiB; `mode` says how it
    answers:
      trickle          READ: a DATA reply sent one byte every 0.2 s
      skip             READ: the first one gets no reply, every later
                       one its DATA at once
      version-N        INIT: VERSION N
      die              STAT of "/x": the server kills itself
      wrong-id         STAT of "/x": a reply with another request id
      repeat-id        STAT of "/x": a second reply to the request before
                       it, none to it
      hostile-text     STAT of "/x": status 6, of "/y": status 4, each
                       with HOSTILE as its text"""
    srv = StdioServer()
    folder = struct.pack(">II", 4, 0o40755)
    regular = struct.pack(">IQI", 1 | 4, 1 << 20, 0o100644)
    answered = None
    reads = 0
    while True:
        p = srv.packet()
        kind, rid = p[0], p[1:5]
        if kind == INIT:
            version = int(mode.split("-")[1]) if mode.startswith("version-") else 3
            srv.send(VERSION, struct.pack(">I", version))
            continue
        path = Reader(p[5:]).string() if kind in (STAT, LSTAT, REALPATH, OPEN, OPENDIR) else b""
        if kind in (STAT, LSTAT) and path.endswith(b"/x"):
            if mode == "die":
                os.kill(os.getpid(), signal.SIGKILL)
            if mode == "wrong-id":
                rid = struct.pack(">I", (struct.unpack(">I", rid)[0] + 1000) & 0xFFFFFFFF)
            if mode == "repeat-id":
                rid = answered
        if mode == "hostile-text" and kind in (STAT, LSTAT) and path.endswith((b"/x", b"/y")):
            srv.send(STATUS, rid + u32(6 if path.endswith(b"/x") else 4) + s(HOSTILE) + s(b"en"))
            continue
        answered = rid
        if kind in (STAT, LSTAT, FSTAT):
            srv.send(ATTRS, rid + (regular if path.endswith(b"/f") or kind == FSTAT else folder))
        elif kind == REALPATH:
            srv.send(NAME, rid + struct.pack(">I", 1) + s(b"/") + s(b"/") + folder)
        elif kind == OPEN:
            srv.send(HANDLE, rid + s(b"h"))
        elif kind == READ and mode == "skip":
            reads += 1
            if reads > 1:
                length = struct.unpack(">I", p[-4:])[0]
                srv.send(DATA, rid + s(b"k" * length))
        elif kind == READ and mode == "trickle":
            reply = struct.pack(">IB", 4 + 1 + 4 + 32768, DATA) + rid + u32(32768) + b"t" * 32768
            for i in range(len(reply)):
                srv.out.write(reply[i:i + 1])
                srv.out.flush()
                time.sleep(0.2)
        else:
            code = 0 if kind == CLOSE else 8
            srv.send(STATUS, rid + struct.pack(">I", code) + s(b"") + s(b"en"))


def settings(work, pair, name, sshd, bound):
    """The scripted server's mount at /remote and a local one at /local."""
    text = mount_settings("/", sshd, pair.user, pair.key_blob).replace("MountPath = /\n", "MountPath = /remote\n")
    text += f"    Sftp\n        RequestTimeout = {bound}\n"
    text += ("Provider = StrellKroWin\n    MountPath = /local\n"
             f"    RootPath = {work}/local\n    MountMode = List,ReadExist\n")
    return write_private(os.path.join(work, name + ".settings"), text)


SSHD = {}


def start(work, pair, mode, bound=BOUND):
    """kro-host over a mount of the scripted server in `mode` (its sshd made
    once), with its own log."""
    if mode not in SSHD:
        SSHD[mode] = pair.start(mode, f"ForceCommand exec {sys.executable} {os.path.abspath(__file__)} "
                                f"--server {mode}\n")
    name = f"{mode}-{bound}"
    return HostSession(HOST, work, settings(work, pair, name, SSHD[mode], bound), env=host_env(),
                       log_name=name + ".log")


def trickled_read(work, pair):
    sess = start(work, pair, "trickle")
    try:
        h = sess.open(b"/remote/f", RD) if sess.init() else None
        if not check(h is not None, "trickled reply: the file opens", sess.log_text()):
            return
        sent = time.monotonic()
        read = sess.request(READ, s(h) + u64(0) + u32(32768))
        sess.request(STAT, s(b"/local/"))
        answers = {}
        while len(answers) < 2:
            r = sess.reply(BOUND + SLACK + 10 - (time.monotonic() - sent))
            if r is None:
                break
            answers[struct.unpack(">I", r[1][:4])[0]] = (r, time.monotonic() - sent)
        got, took = answers.get(read, (None, None))
        check(got is not None and got[0] == STATUS and took < BOUND + SLACK,
              f"trickled reply: the READ fails within the bound of {BOUND} s "
              f"({HostSession.status_of(got)}, {took and round(took, 1)} s)", sess.log_text())
        local = answers.get(read + 1)
        check(local is not None and HostSession.status_of(local[0]) == 0 and took is not None and
              local[1] <= took + 0.2, f"trickled reply: the local STAT behind it is answered no later "
              f"({local and round(local[1], 1)} s)")
    finally:
        sess.end()

    # With a bound far longer than the test, a client that leaves while the
    # reply trickles: the grace is not restarted by each byte.
    sess = start(work, pair, "trickle", bound=600)
    try:
        h = sess.open(b"/remote/f", RD) if sess.init() else None
        if not check(h is not None, "trickled reply, client leaves: the file opens", sess.log_text()):
            return
        sess.request(READ, s(h) + u64(0) + u32(32768))
        time.sleep(1)
        server_pids = [p for p in os.listdir("/proc") if p.isdigit() and _parent(p) == sess.proc.pid]
        gone = sess.leave(within=GRACE + SLACK + 10)
        check(gone is not None and gone < GRACE + SLACK, f"trickled reply: kro-host ends when the client leaves "
              f"({gone and round(gone, 1)} s)", sess.log_text())
        check(all(not os.path.exists(f"/proc/{p}") for p in server_pids), "trickled reply: so does KroServer64")
    finally:
        sess.end()


def skipped_read(work, pair):
    """One READ the server never answers, then one READ of the same file a
    second that it answers at once, for longer than the bound: the skipped
    one fails at about the bound, and each READ gets its reply soon (in the
    order sent: none before the skipped one's)."""
    sess = start(work, pair, "skip")
    try:
        h = sess.open(b"/remote/f", RD) if sess.init() else None
        if not check(h is not None, "skipped READ: the file opens", sess.log_text()):
            return
        sent = time.monotonic()
        ids = []
        replies = {}
        for i in range(SKIP_READS):
            ids.append(sess.request(READ, s(h) + u64(i * 32768) + u32(32768)))
            # The replies that came meanwhile are taken as the next READ
            # goes, so that when each came is known.
            until = sent + i + 1
            while time.monotonic() < until:
                r = sess.reply(max(0.0, until - time.monotonic()))
                if r is not None:
                    replies[struct.unpack(">I", r[1][:4])[0]] = (r, time.monotonic() - sent)
        while len(replies) < len(ids):
            r = sess.reply(SLACK + 10)
            if r is None:
                break
            replies[struct.unpack(">I", r[1][:4])[0]] = (r, time.monotonic() - sent)
        got, took = replies.get(ids[0], (None, None))
        check(got is not None and got[0] == STATUS and HostSession.message_of(got) == NO_MEDIA and
              took < BOUND + SLACK, f"skipped READ: fails as a lost connection within the bound of {BOUND} s "
              f"({HostSession.message_of(got)!r}, {took and round(took, 1)} s)", sess.log_text())
        # The i-th READ went at i s: it is answered within the slack of its
        # sending or of the bound, whichever is later.
        late = [(i, replies.get(rid, (None, None))[1]) for i, rid in enumerate(ids)
                if rid not in replies or replies[rid][1] > max(i, BOUND) + SLACK]
        check(not late, f"skipped READ: each of the {len(ids)} READs is answered soon after it was sent "
              f"(late or missing: {[(i, t and round(t, 1)) for i, t in late]})")
    finally:
        sess.end()


SKIP_READS = 7  # one READ a second: over three times the bound


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def versions(work, pair):
    for version in (0, 7, 4294967295):
        sess = start(work, pair, f"version-{version}")
        try:
            started = time.monotonic()
            code = sess.stat(20, b"/remote/") if sess.init() else None
            took = time.monotonic() - started
            check(code not in (None, 0, -1) and took < 10, f"version {version}: the request fails at once "
                  f"(status {code}, {took:.1f} s)", sess.log_text())
            sess.leave()
            log = sess.log_text()
            check(f"version {version} " in log and "not supported" in log,
                  f"version {version}: the log says why the start is refused", log[-3000:])
        finally:
            sess.end()


def lost(work, pair):
    for mode in ("die", "wrong-id", "repeat-id"):
        sess = start(work, pair, mode)
        try:
            ok = sess.init() and sess.stat(20, b"/remote/") == 0
            r = None
            if ok:
                sess.request(STAT, s(b"/remote/x"))
                r = sess.reply(20)
            check(HostSession.status_of(r) == FAILURE and HostSession.message_of(r) == NO_MEDIA,
                  f"{mode}: the request fails with \"{NO_MEDIA}\" ({HostSession.status_of(r)}, "
                  f"{HostSession.message_of(r)!r})", sess.log_text())
        finally:
            sess.end()


def hostile_texts(work, pair):
    sess = start(work, pair, "hostile-text")
    try:
        ok = sess.init() and sess.stat(20, b"/remote/") == 0
        for name, want in ((b"/remote/x", NO_MEDIA), (b"/remote/y", None)):
            r = None
            if ok:
                sess.request(STAT, s(name))
                r = sess.reply(30)
            text = HostSession.message_of(r) or ""
            clean = not any(c in text for c in "\x1b\x07\r\n") and len(text) <= 1000
            check(HostSession.status_of(r) not in (None, 0, -1) and clean and (want is None or text == want),
                  f"hostile status text on {name.decode()}: the client gets a cleaned text "
                  f"({len(text)} characters: {text[:60]!r})", sess.log_text()[-3000:])
        sess.leave()
        log = sess.log_text()
        check("\x1b" not in log and "\x07" not in log, "hostile status text: the log holds no terminal escape")
    finally:
        sess.end()


def main():
    work = tempfile.mkdtemp(prefix="kro-replies-")
    try:
        os.makedirs(os.path.join(work, "local"))
        with JumpPair(HOST, "kro-replies-sshd-") as pair:
            trickled_read(work, pair)
            skipped_read(work, pair)
            versions(work, pair)
            lost(work, pair)
            hostile_texts(work, pair)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount, bad replies")


HOST = None

if __name__ == "__main__":
    if sys.argv[1:2] == ["--server"]:
        server(sys.argv[2])
        sys.exit(0)
    HOST = os.path.abspath(sys.argv[1])
    sys.exit(main())

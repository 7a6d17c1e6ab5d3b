#!/usr/bin/python3
"""A client killed (SIGKILL) in the middle of an upload, in a loop, through
each way a client reaches the process:

- scp -O with kro-ssh as its ssh program (scp alone is killed: kro-ssh and
  the process see its pipes end);
- scp -O through a real sshd whose ForceCommand is kro-host (scp and its
  ssh are killed: sshd sees the connection end);
- sftp with kro-host as its server program (-D).

Each run uploads onto one of three targets: a new file, an existing file
larger than what is sent, and a new file on a mount whose files are opened
without system buffering (NoBuffering). The client's stream to the server
passes through a relay (hold_relay.py) that holds it back after a count of
bytes picked at random for the run: the upload cannot end before the kill,
which comes once the relay holds the stream (the client is then in the
middle of the file's data; the process need not have written what it has
received, and a file opened without system buffering often has not). A
run whose client ends before the kill, or whose record counts the whole
source, fails. Then, for every run:

- no process of the session is left: the relay, kro-host, KroServer64,
  every process below them and any process they leave behind end (the
  test takes in the orphans of everything it starts, as their subreaper,
  so one whose parent has gone is still watched); and none of the
  processes below kro-host, nor any orphan the test takes in that it had
  not seen before, runs once kro-host has ended: kro-host ends only after
  everything it started, so one that outlives it, even by a moment,
  fails the run (the bound on the whole session's end is for a loaded
  machine only);
- the "File transfer ended." record (code 90000) of the target is written,
  and counts fewer bytes than the relay let through; through kro-ssh,
  where the relay carries the SCP stream itself, exactly the file's bytes
  among them (all but the SCP line that names the file);
- a new file is exactly the prefix of the source the record counts, with
  that size;
- an existing larger file (scp) holds the prefix received followed by its
  own old tail, with its old size; sftp truncates it when it opens it, so
  there it is a prefix like a new file.

Two more targets cut a transfer the other ways:

- a download (the server's stream is held once the relay has passed some
  of its bytes back, so the client has seen the file's data arriving): the
  client is killed, every process of the session ends, the source is
  untouched, and the client's copy was cut: it holds no more than the
  bytes the relay let through, fewer than the source's;
- the server process (KroServer64) killed in the middle of an upload, once
  the relay holds the client's stream and the file holds bytes that
  arrived: the client ends with an error, every process of the session
  ends, and the file is a prefix of the source.

The source never repeats (each 4 KiB page starts with its offset), so a
block out of place shows.

Usage: killed_client.py BUILD_DIR [--runs N] [--entries kro-ssh,sshd,sftp]
       [--kinds new,larger,nobuf,download,server-killed] [--size MIB]
It ends with one line: runs=N killedWhileHeld=K/N (runs whose kill came
while the relay held the stream) uploadsRecordedShort=C/U (of the U uploads
with a transfer-end record, those that count fewer bytes than the source)
runsLeavingProcesses=L longestEnd=T (the longest time, in seconds, from
a run's kill until every process of its session had ended) failures=F
seed=S.
Exit 77 (skipped) when a peer is missing, except under CI=true.
"""
import argparse
import ctypes
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from sftp_frames import PAGE, tagged_bytes, transfer_end

# A process of a session whose client has gone ends in well under this;
# only a loaded machine takes more than a second.
GONE_BOUND = 60.0
# What the client may take to start and write the bytes let through.
START_BOUND = 60.0
# The client's bytes let through at the least: more than an SSH handshake
# and the requests before the file's data.
HOLD_FIRST = 64 << 10
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hold_relay.py")
KINDS = ("new", "larger", "nobuf", "download", "server-killed")


def peer_missing(why):
    if os.environ.get("CI") == "true":
        print("FAIL: %s (a missing peer fails the test under CI=true; scripts/setup prepares it)" % why)
        sys.exit(1)
    print("skipped: %s" % why)
    sys.exit(77)


def alive(pid):
    """Whether pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            st = f.read()
    except OSError:
        return False
    return st[st.rindex(")") + 2:].split()[0] != "Z"


# prctl: this process takes in the orphans of everything below it.
PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """Makes this process the subreaper of every process it starts and of
    theirs: a process whose parent has ended is re-parented here, not to
    init, so that one a session leaves behind stays in sight."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """{pid: (parent pid, state)} of every process now."""
    table = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rindex(")") + 2:].split()
        table[int(d)] = (int(fields[1]), fields[0])
    return table


class Session:
    """The processes of one run: the client, the launcher, every process
    below them, and every process re-parented to this one while the run
    goes on (its parent ended first), with everything below it, except
    the processes this one started itself (the client, sshd). A process
    once seen is watched until it ends."""

    def __init__(self, own):
        self.own = set(own)
        self.seen = set()
        # The processes below the launcher, and the orphans first seen as
        # such (their parent had gone before they were seen): none of them
        # may run once the launcher has ended.
        self.under = set()

    def sample(self, roots, launcher=None):
        table = process_table()
        me = os.getpid()
        below = {}
        for pid, (parent, _) in table.items():
            below.setdefault(parent, []).append(pid)
        adopted = [p for p in below.get(me, []) if p not in self.own]
        self.under.update(p for p in adopted if p not in self.seen)
        todo = [launcher] if launcher in table else []
        while todo:
            p = todo.pop()
            if p not in self.under:
                self.under.add(p)
                todo += below.get(p, [])
        todo = [p for p in list(roots) + adopted + list(self.seen) if p in table]
        while todo:
            p = todo.pop()
            if p not in self.seen:
                self.seen.add(p)
            todo += [c for c in below.get(p, []) if c not in self.seen]
        # An adopted process that has ended is this one's to reap.
        for p in adopted:
            if table[p][1] == "Z":
                try:
                    os.waitpid(p, os.WNOHANG)
                except ChildProcessError:
                    pass

    def running(self):
        return [p for p in self.seen if alive(p)]

    def outliving(self, launcher):
        """The processes below the launcher (or orphans of no known parent)
        that run although the launcher has ended."""
        return [p for p in self.under if p != launcher and alive(p)]


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def launcher_pid(text):
    """The launcher's process id from its session-start line."""
    m = re.search(r"session start: .*?; pid=(\d+)", text)
    return int(m.group(1)) if m else None


def read_text(path, start):
    try:
        with open(path, errors="replace") as f:
            f.seek(start)
            return f.read()
    except OSError:
        return ""


def kill_server(label, session, roots, target, note, client, failures):
    """Kills the session's server process once the upload's file holds
    bytes that arrived, lets the relay's hold go (its note holds its process
    id) and waits for the client to end. Returns whether
    the server process had gone before (a failure already noted)."""
    session.sample(roots)
    servers = [p for p in session.seen if comm(p) == "KroServer64"]
    if not servers:
        failures.append("%s: no server process among the session's %s" % (label, sorted(session.seen)))
        return True
    deadline = time.monotonic() + START_BOUND
    while time.monotonic() < deadline and client.poll() is None:
        try:
            if os.path.getsize(target) > 0:
                break
        except OSError:
            pass
        time.sleep(0.001)
    else:
        failures.append("%s: no byte reached %s before the client ended or %d s passed" % (label, target, START_BOUND))
    for p in servers:
        os.kill(p, signal.SIGKILL)
    # The relay lets the client's stream flow again, as the network would:
    # the client is to see its server go. (A relay that saw the server's
    # side end first has ended: nothing is held.)
    if os.path.exists(note):
        with open(note) as f:
            try:
                os.kill(int(f.read()), signal.SIGUSR1)
            except ProcessLookupError:
                pass
    try:
        client.wait(GONE_BOUND)
    except subprocess.TimeoutExpired:
        failures.append("%s: the client still ran %d s after the server process was killed" % (label, GONE_BOUND))
    return False


def settings_file(work, srv):
    """One mount of the folder at /."""
    path = os.path.join(work, "settings")
    with open(path, "w") as f:
        f.write("Provider = StrellKroWin\n  MountPath = /\n  RootPath = %s\n"
                "  MountMode = List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir\n" % srv)
    os.chmod(path, 0o600)
    return path


# The process opens files without system buffering when this says so.
NOBUF_ENV = "TRSSHSERVER_NOBUFFERING"


def start_sshd(build, work, srv, log_dir):
    """An sshd on a free loopback port whose ForceCommand is kro-host with
    the settings file; returns (process, ssh options) or skips."""
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.access(sshd, os.X_OK):
        peer_missing("sshd is not installed")
    for name in ("host_key", "user_key"):
        if subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, name)]).returncode:
            peer_missing("ssh-keygen cannot run")
    shutil.copy(os.path.join(work, "user_key.pub"), os.path.join(work, "authorized_keys"))
    os.chmod(os.path.join(work, "authorized_keys"), 0o600)
    import pwd
    import socket
    user = pwd.getpwuid(os.getuid()).pw_name
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    # The entry sets the process's NoBuffering for the runs that upload to
    # a name that asks for it (the setting is one of the whole process).
    host = os.path.join(work, "entry")
    with open(host, "w") as f:
        f.write('#!/bin/sh\ncase "$SSH_ORIGINAL_COMMAND" in *" /in/nb-"*) export %s=AllFiles;; esac\n'
                'exec %s "$@"\n' % (NOBUF_ENV, os.path.join(build, "kro-host")))
    os.chmod(host, 0o755)
    with open(os.path.join(work, "sshd_config"), "w") as f:
        f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s/host_key\nPidFile %s/sshd.pid\n"
                "AuthorizedKeysFile %s/authorized_keys\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nStrictModes no\nUsePAM no\n"
                "AllowUsers %s\nSubsystem sftp internal-sftp\nSetEnv SHLVL=1\n"
                "Match User %s\n    ForceCommand %s --log %s/sshd-session.log --settings %s ssh-command\n"
                "    AllowTcpForwarding no\n    X11Forwarding no\n    PermitTTY no\n"
                % (port, work, work, work, user, user, host, log_dir, settings_file(work, srv)))
    log = open(os.path.join(work, "sshd.log"), "w")
    p = subprocess.Popen([sshd, "-D", "-e", "-f", os.path.join(work, "sshd_config")], stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(os.path.join(work, "sshd.log")) as f:
            if "Server listening" in f.read():
                break
        if p.poll() is not None:
            with open(os.path.join(work, "sshd.log")) as f:
                sys.stderr.write(f.read())
            peer_missing("sshd did not start")
        time.sleep(0.05)
    else:
        p.kill()
        peer_missing("sshd did not listen within 60 s")
    # ssh reaches sshd through the relay, which holds its stream back.
    opts = ["-i", os.path.join(work, "user_key"), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-P", str(port),
            "-o", "ProxyCommand=%s %s --connect 127.0.0.1:%d" % (sys.executable, RELAY, port)]
    return p, opts, user


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3, help="runs per entry and target")
    ap.add_argument("--entries", default="kro-ssh,sshd,sftp")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--size", type=int, default=24, help="MiB sent per run")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    for tool in ("scp", "sftp"):
        if not shutil.which(tool):
            peer_missing("%s is not installed" % tool)
    entries = args.entries.split(",")
    adopt_orphans()
    failures = []
    # The runs, those whose kill came while the relay held the stream, the
    # uploads with a transfer-end record and those of them that count fewer
    # bytes than the source, and the runs that left a process running.
    runs = held = uploads = cut = left = 0
    # The longest time from a run's kill until its session's processes
    # had all ended.
    longest = 0.0
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o700)
        size = args.size << 20
        src = os.path.join(work, "src")
        with open(src, "wb") as f:
            f.write(tagged_bytes(size, 1))
        with open(src, "rb") as f:
            source = f.read()
        # The line scp -O sends before the file's bytes (its mode, size and
        # name).
        scp_header = ("C%04o %d %s\n" % (os.stat(src).st_mode & 0o6777, size, os.path.basename(src))).encode()
        old = tagged_bytes(size + (1 << 20), 2)
        srv = os.path.join(work, "srv")
        os.makedirs(os.path.join(srv, "in"))
        settings = settings_file(work, srv)
        # scp runs its ssh program without arguments of the test's own:
        # this one is kro-ssh behind the relay.
        relayed_ssh = os.path.join(work, "relayed-kro-ssh")
        with open(relayed_ssh, "w") as f:
            f.write('#!/bin/sh\nexec %s %s -- %s "$@"\n' % (sys.executable, RELAY, os.path.join(build, "kro-ssh")))
        os.chmod(relayed_ssh, 0o755)
        sshd = None
        try:
            if "sshd" in entries:
                sshd, ssh_opts, user = start_sshd(build, work, srv, work)
            n = 0
            for entry in entries:
                for kind in args.kinds.split(","):
                    for i in range(args.runs):
                        n += 1
                        runs += 1
                        name = ("nb-cut%d" if kind == "nobuf" else "cut%d") % n
                        target = os.path.join(srv, "in", name)
                        if kind == "larger":
                            with open(target, "wb") as f:
                                f.write(old)
                        # A download's source is the target; the client
                        # writes its copy here.
                        local = os.path.join(work, "got%d" % n)
                        if kind == "download":
                            with open(target, "wb") as f:
                                f.write(source)
                            os.utime(target, (1 << 30, 1 << 30))
                            source_stat = os.stat(target)
                        vpath = "/in/" + name
                        if entry == "sshd":
                            log = os.path.join(work, "sshd-session.log")
                            # One log for every session: this run's lines
                            # are those after its start.
                            mark = os.path.getsize(log) if os.path.exists(log) else 0
                        else:
                            log = os.path.join(work, "run%d.log" % n)
                            mark = 0
                        env = dict(os.environ)
                        env.pop(NOBUF_ENV, None)
                        if kind == "nobuf":
                            env[NOBUF_ENV] = "AllFiles"
                        # scp's local and remote ends, in the order of
                        # the transfer.
                        ends = [src, vpath] if kind != "download" else [vpath, local]
                        if entry == "kro-ssh":
                            env["KRO_HOST_OPTS"] = "--log %s --settings %s" % (log, settings)
                            argv = ["scp", "-O", "-q", "-S", relayed_ssh] + [
                                "x:" + e if e == vpath else e for e in ends]
                        elif entry == "sshd":
                            argv = ["scp", "-O", "-q"] + ssh_opts + [
                                "%s@127.0.0.1:%s" % (user, e) if e == vpath else e for e in ends]
                        else:
                            batch = os.path.join(work, "batch%d" % n)
                            with open(batch, "w") as f:
                                f.write(("get %s %s\n" % (vpath, local)) if kind == "download" else
                                        ("put %s %s\n" % (src, vpath)))
                            argv = ["sftp", "-q", "-b", batch, "-D", "%s %s -- %s --log %s --settings %s sftp"
                                    % (sys.executable, RELAY, os.path.join(build, "kro-host"), log, settings)]
                        # The relay holds the client's stream back once it
                        # has let this much through (a download's: the
                        # server's stream).
                        hold = HOLD_FIRST + rnd.randrange(size // 4)
                        note = os.path.join(work, "held%d" % n)
                        env["HOLD_RELAY_SERVER_BYTES" if kind == "download" else "HOLD_RELAY_BYTES"] = str(hold)
                        env["HOLD_RELAY_NOTE"] = note
                        client = subprocess.Popen(argv, env=env, start_new_session=True,
                                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL)
                        launcher, was_cut = None, False
                        session = Session([client.pid] + ([sshd.pid] if sshd else []))
                        deadline = time.monotonic() + START_BOUND
                        while client.poll() is None and time.monotonic() < deadline:
                            if launcher is None:
                                launcher = launcher_pid(read_text(log, mark))
                            session.sample([client.pid] + ([launcher] if launcher else []), launcher)
                            if launcher is not None and os.path.exists(note):
                                was_cut = True
                                break
                            time.sleep(0.001)
                        ended_first = client.poll() is not None
                        if launcher is None:
                            launcher = launcher_pid(read_text(log, mark))
                        roots = [client.pid] + ([launcher] if launcher else [])
                        session.sample(roots, launcher)
                        label = "%s/%s run %d" % (entry, kind, i + 1)
                        if kind == "server-killed":
                            server_gone_first = kill_server(label, session, roots, target, note, client, failures)
                        # A client that ended early may have taken its
                        # whole group with it: nothing is left to kill. A
                        # client whose server was killed has ended by now.
                        if kind == "server-killed" and client.poll() is not None:
                            pass
                        elif entry == "sshd":
                            try:
                                os.killpg(client.pid, signal.SIGKILL)
                            except ProcessLookupError:
                                pass
                        else:
                            client.kill()
                        client.wait()
                        killed_at = time.monotonic()
                        # Every process of the session ends: the relay
                        # with the client, the launcher and all below it,
                        # and whatever they left (re-parented here); none
                        # below the launcher outlives it.
                        gone_by = killed_at + GONE_BOUND
                        outlived = None
                        while True:
                            session.sample(roots, launcher)
                            if outlived is None and launcher is not None and not alive(launcher):
                                outlived = [(p, comm(p)) for p in session.outliving(launcher)]
                            if not session.running() or time.monotonic() >= gone_by:
                                break
                            time.sleep(0.02)
                        still = [(p, comm(p)) for p in session.running()]
                        took = time.monotonic() - killed_at
                        longest = max(longest, took)
                        # The relay ends with the client's side; anything
                        # of the client's group that has not is ended here.
                        try:
                            os.killpg(client.pid, signal.SIGKILL)
                        except OSError:
                            pass
                        if launcher is None:
                            failures.append("%s: no session start in the log" % label)
                        if was_cut:
                            held += 1
                        else:
                            failures.append("%s: %s" % (label, "the client ended before the kill" if ended_first else
                                                        "the relay did not hold %d bytes within %d s"
                                                        % (hold, START_BOUND)))
                        if outlived:
                            failures.append("%s: processes ran on after kro-host had ended %s" % (label, outlived))
                        if still or outlived:
                            left += 1
                        if still:
                            failures.append("%s: processes left %d s after the kill %s" % (label, GONE_BOUND, still))
                            for p, _ in still:
                                try:
                                    os.kill(p, signal.SIGKILL)
                                except OSError:
                                    pass
                            continue
                        if kind == "download":
                            with open(target, "rb") as f:
                                if f.read() != source:
                                    failures.append("%s: the download changed its source" % label)
                            # The client was cut: its copy (where it made
                            # one) holds at most the bytes let through.
                            got = os.path.getsize(local) if os.path.exists(local) else 0
                            if got > hold or got >= size:
                                failures.append("%s: the client's copy holds %d bytes, more than the %d let through"
                                                " (of %d): the client was not cut" % (label, got, hold, size))
                            after = os.stat(target)
                            if (after.st_size, after.st_mtime_ns) != (source_stat.st_size, source_stat.st_mtime_ns):
                                failures.append("%s: the download changed its source's size or time" % label)
                            print("%s: killed after %d bytes of the server's, %d in the copy, ended in %.2f s"
                                  % (label, hold, got, took))
                            os.unlink(target)
                            continue
                        if kind == "server-killed":
                            with open(target, "rb") as f:
                                data = f.read()
                            if client.returncode == 0 and not server_gone_first:
                                failures.append("%s: the client ended without an error" % label)
                            if not 0 < len(data) < size or data != source[:len(data)]:
                                failures.append("%s: %s holds %d bytes, not a prefix of the source"
                                                % (label, vpath, len(data)))
                            print("%s: %d bytes let through, %d in the file, ended in %.2f s"
                                  % (label, hold, len(data), took))
                            os.unlink(target)
                            continue
                        rec = transfer_end(read_text(log, mark), vpath)
                        if rec is None:
                            failures.append("%s: no transfer-end record for %s:\n%s" % (label, vpath, read_text(log, mark)))
                            continue
                        with open(target, "rb") as f:
                            data = f.read()
                        final = int(rec.get("finalSize", -1))
                        written = int(rec.get("bytesWritten", -1))
                        print("%s: %d bytes let through, %d written, ended in %.2f s" % (label, hold, written, took))
                        uploads += 1
                        if written < size:
                            cut += 1
                        else:
                            failures.append("%s: the record counts the whole source written: the kill came after"
                                            " the upload" % label)
                        if written <= 0:
                            failures.append("%s: the record counts no byte written: the kill came before the"
                                            " file's data" % label)
                        if written > hold:
                            failures.append("%s: the record counts %d bytes written, more than the %d the client"
                                            " sent" % (label, written, hold))
                        # Through kro-ssh the relay carries the SCP stream
                        # itself: the file's line, then its bytes. Every byte
                        # the process received before the cut is written.
                        if entry == "kro-ssh" and written != hold - len(scp_header):
                            failures.append("%s: the record counts %d bytes written, not the %d of the file's data"
                                            " the client sent" % (label, written, hold - len(scp_header)))
                        if kind == "larger" and entry != "sftp":
                            ok = (len(data) == len(old) == final and written <= size and
                                  data == source[:written] + old[written:])
                            want = "the %d bytes received, then the old tail (size %d)" % (written, len(old))
                        else:
                            ok = len(data) == final == written and data == source[:final]
                            want = "the prefix of %d bytes the record counts" % written
                        if not ok:
                            failures.append("%s: %s holds %d bytes (finalSize %d), not %s"
                                            % (label, vpath, len(data), final, want))
                        os.unlink(target)
        finally:
            if sshd:
                sshd.kill()
                sshd.wait()
    for f in failures:
        print("FAIL: " + f)
    print("runs=%d killedWhileHeld=%d/%d uploadsRecordedShort=%d/%d runsLeavingProcesses=%d longestEnd=%.2fs"
          " failures=%d seed=%d" % (runs, held, runs, cut, uploads, left, longest, len(failures), seed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

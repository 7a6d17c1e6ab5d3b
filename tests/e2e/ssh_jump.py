#!/usr/bin/env python3
"""A remote-SFTP mount that reaches its server B through the jump host A,
both private OpenSSH sshd on 127.0.0.1 with keys made here, and the
embedded client's driver (kro-ssh-driver) against A.

- OpenSSH's sftp, with kro-host as its server, gets a file of B's folder
  through the mount (SHA-256 equal, KRO_JUMP_MIB MiB, 64 by default) and
  puts one there; A's log shows the direct-tcpip open to B.
- With "PermitOpen none" on A the mount's connection fails, and the failure
  names the open's reason 1.
- The driver against A: a client-to-server rule at port 0 carries data to
  an echo server and back, cancelling it by its port closes the listener,
  a port in use is AddressUnavailable; a server-to-client rule at port 0
  gives A's port, whose connections reach the echo server until the
  cancel; a server with "AllowTcpForwarding local" refuses that rule;
  a tunnel to a host name resolved here tries the addresses in the
  preferred order (IPv6 first: ::1, which B does not listen on, then
  127.0.0.1) and reports no refusal for the first. The name is made for the
  driver alone: it runs in a mount namespace of its own over a hosts file
  of the test (root, or a user namespace where the system allows one).

Usage: ssh_jump.py BUILD_DIR
A missing peer skips (77), or fails under CI=true.
"""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

from jump_hosts import JumpPair, host_env, random_file, sha256

# kro-host and the SSH client's driver in the build folder named on the
# command line (set by main).
HOST = DRIVER = None
MIB = int(os.environ.get("KRO_JUMP_MIB", "64"))

failures = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     ")[:4000])


class Driver:
    """kro-ssh-driver with its standard input and output as pipes."""

    def __init__(self, settings, mask="10", prefix=()):
        self.lines = []
        self.proc = subprocess.Popen(list(prefix) + [DRIVER, "--settings", settings, "--mask", mask],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=host_env())
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, starts, timeout=60):
        """The first line from now on that begins with one of starts."""
        deadline = time.time() + timeout
        with self.cond:
            at = getattr(self, "_at", 0)
            while True:
                while at < len(self.lines):
                    line = self.lines[at]
                    at += 1
                    if line is None or line.startswith(starts):
                        self._at = at
                        return line
                left = deadline - time.time()
                if left <= 0:
                    self._at = at
                    return None
                self.cond.wait(left)

    def ask(self, request, verb):
        self.proc.stdin.write(request + "\n")
        self.proc.stdin.flush()
        return self.wait_for((verb + " ",))

    def output(self):
        with self.cond:
            return "\n".join(line for line in self.lines if line is not None)

    def end(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def echo_server():
    """An echo server on a loopback port, a thread per connection."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def serve(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data)

    def accept():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv


def exchange(port, payload):
    """Sends payload to the port and reads as much back; the bytes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        back = bytearray()
        sender = threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)))
        sender.start()
        while len(back) < len(payload):
            data = s.recv(1 << 20)
            if not data:
                break
            back += data
        sender.join()
        return bytes(back)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except OSError:
        return True


def private_hosts_prefix(hosts_file):
    """A command prefix that runs a program in a mount namespace of its own
    where hosts_file stands for /etc/hosts; None where no namespace can be
    made."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    inner = 'mount --bind "$0" /etc/hosts && exec "$@"'
    for flags in (["-m"], ["-r", "-m"]):
        prefix = [unshare] + flags + ["sh", "-c", inner, hosts_file]
        probe = subprocess.run(prefix + ["getent", "ahosts", "kro-jump-two.test"], capture_output=True, text=True)
        if probe.returncode == 0 and "::1" in probe.stdout and "127.0.0.1" in probe.stdout:
            return prefix
    return None


def main():
    global HOST, DRIVER
    build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
    HOST = os.path.join(build, "kro-host")
    DRIVER = os.path.join(build, "kro-ssh-driver")
    for program in (HOST, DRIVER):
        if not os.access(program, os.X_OK):
            print(f"FAIL: {program} is not built")
            return 1
    with JumpPair(HOST, "kro-jump-") as pair:
        run_checks(pair)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


def sftp_batch(pair, name, lines, settings, log):
    """OpenSSH's sftp with kro-host over the settings as its server."""
    batch = os.path.join(pair.work, name)
    with open(batch, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    run = subprocess.run(["sftp", "-b", batch, "-D", f"{HOST} --settings {settings} --log {log} sftp"],
                         capture_output=True, text=True, env=host_env(), timeout=600)
    log_text = open(log, errors="replace").read() if os.path.exists(log) else ""
    return run, log_text


def run_checks(pair):
    work, a, b, data = pair.work, pair.a, pair.b, pair.data
    big = os.path.join(data, "big.bin")
    random_file(big, MIB)
    with open(os.path.join(work, "small.txt"), "wb") as f:
        f.write(b"through the jump host\n")

    # --- the mount through A serves B's folder ------------------------------------
    settings = pair.settings("mount-through-a.conf", b, jump=a)
    got = os.path.join(work, "got.bin")
    start = time.time()
    run, log_text = sftp_batch(pair, "batch", [f"get /big.bin {got}", f"put {work}/small.txt /small.txt", "ls -l /"],
                               settings, os.path.join(work, "kro-host.log"))
    seconds = time.time() - start
    check(run.returncode == 0, "sftp through kro-host and the mount through A ran its batch",
          run.stdout + run.stderr + log_text[-3000:])
    check(os.path.exists(got) and sha256(got) == sha256(big), f"{MIB} MiB got through A keeps its SHA-256")
    if os.path.exists(got):
        print(f"     {MIB} MiB in {seconds:.1f} s with the login")
    put = os.path.join(data, "small.txt")
    check(os.path.exists(put) and open(put, "rb").read() == b"through the jump host\n", "a put lands in B's folder")
    a_log = a.text()
    check(f"target 127.0.0.1 port {b.port}" in a_log and "direct-tcpip" in a_log,
          "A logged the direct-tcpip open to B", a_log[-3000:])
    check(f"target 127.0.0.1 port {b.port}" not in b.text(), "B itself was asked for no tunnel")

    # --- PermitOpen none on A: the open fails with reason 1 ---------------------------
    closed = pair.start("a-closed", "PermitOpen none\n")
    refused_settings = pair.settings("mount-through-closed-a.conf", b, jump=closed)
    d = Driver(refused_settings, mask="02")
    outcome = d.wait_for(("ready", "not-ready"), 60)
    d.end()
    text = d.output()
    check(outcome == "not-ready", "through a jump host with PermitOpen none the connection does not come up", text)
    # Reason 1 of the open failure, by its name.
    failed = [ln for ln in text.splitlines()
              if ln.startswith("event: 9: ") and "Open failure reason: AdministrativelyProhibited" in ln]
    check(len(failed) == 1, "the connection fails with the open's reason 1 in its text", text)
    # The mount itself: the request fails, the log names the reason.
    run, log_text = sftp_batch(pair, "batch-closed", ["ls /"], refused_settings,
                               os.path.join(work, "kro-host-closed.log"))
    check(run.returncode != 0, "the mount's listing fails", run.stdout + run.stderr)
    check("code=11202" in log_text and "result { type=SshChannelOpen; code=AdministrativelyProhibited" in log_text,
          "the mount logs the connect failure with the open's reason", log_text[-3000:])
    check(f"to connect to host 127.0.0.1 port {b.port}, but the request was denied" in closed.text(),
          "A denied the open", closed.text()[-2000:])

    # --- the driver against A: a client-to-server rule ---------------------------------
    plain = pair.settings("a.conf", a, root="/")
    echo = echo_server()
    d = Driver(plain)
    check(d.wait_for(("ready", "not-ready"), 60) == "ready", "the driver's connection to A is up", d.output())
    added = d.ask(f"c2s-add 127.0.0.1:0 127.0.0.1:{echo.getsockname()[1]}", "c2s-add") or ""
    check(added.startswith("c2s-add Done port="), "c2s-add at port 0 is done with the bound port", d.output())
    if added.startswith("c2s-add Done port="):
        port = int(added.split("port=")[1])
        payload = os.urandom(4 << 20)
        check(exchange(port, payload) == payload, "4 MiB through the rule come back unchanged")
        cancelled = d.ask(f"c2s-cancel 127.0.0.1:{port}", "c2s-cancel") or ""
        check(cancelled == "c2s-cancel Done", "c2s-cancel by the bound port is done", d.output())
        check(refused(port), "the rule's listener is closed")
        again = d.ask(f"c2s-cancel 127.0.0.1:{port}", "c2s-cancel") or ""
        check(again.startswith("c2s-cancel RuleNotFound"), "a second cancel finds no rule", d.output())
    bad = d.ask("c2s-add nowhere", "c2s-add") or ""
    check(bad.startswith("c2s-add refused: bad request"), "a malformed request is refused with its text", bad)
    # The echo server holds its port: a rule there finds the address in use.
    busy = d.ask(f"c2s-add 127.0.0.1:{echo.getsockname()[1]} 127.0.0.1:{echo.getsockname()[1]}", "c2s-add") or ""
    check(busy.startswith("c2s-add AddressUnavailable"), "a rule on a port in use is AddressUnavailable", d.output())

    # --- a server-to-client rule: sshd listens, its connections reach the echo server ---
    added = d.ask(f"s2c-add 127.0.0.1:0 127.0.0.1:{echo.getsockname()[1]}", "s2c-add") or ""
    check(added.startswith("s2c-add Done port="), "s2c-add at port 0 is done with sshd's port", d.output())
    if added.startswith("s2c-add Done port="):
        port = int(added.split("port=")[1])
        check(port != 0 and f"port {port}" in a.text(), "the port is the one A listens on", a.text()[-2000:])
        payload = os.urandom(1 << 20)
        check(exchange(port, payload) == payload, "1 MiB through A's listener come back unchanged")
        cancelled = d.ask(f"s2c-cancel 127.0.0.1:{port}", "s2c-cancel") or ""
        check(cancelled == "s2c-cancel Done", "s2c-cancel by the port is done", d.output())
        # sshd stops listening once it has the cancel; no reply is asked.
        stopped = False
        for _ in range(1200):  # a minute guards against a hang
            stopped = refused(port)
            if stopped:
                break
            time.sleep(0.05)
        check(stopped, "A's listener is closed after the cancel")
    check(d.end() == 0, "the driver ends after quit", d.output())

    # --- AllowTcpForwarding local on the server: a server-to-client rule is refused ------
    local_only = pair.start("a-local", "AllowTcpForwarding local\n")
    d = Driver(pair.settings("a-local.conf", local_only, root="/"))
    check(d.wait_for(("ready", "not-ready"), 60) == "ready", "the driver's connection to A (local only) is up",
          d.output())
    refusal = d.ask(f"s2c-add 127.0.0.1:0 127.0.0.1:{echo.getsockname()[1]}", "s2c-add") or ""
    check(refusal.startswith("s2c-add Refused"), "with AllowTcpForwarding local, s2c-add is Refused", d.output())
    d.end()
    echo.close()

    # --- a host name resolved here: the addresses in the preferred order ----------------
    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write("::1 kro-jump-two.test\n127.0.0.1 kro-jump-two.test\n127.0.0.1 localhost\n")
    prefix = private_hosts_prefix(hosts)
    if prefix is None:
        if os.environ.get("CI") == "true":
            check(False, "a mount namespace for the test's hosts file (unshare -m or -rm)")
        else:
            print("skipped: no mount namespace for the test's hosts file; the address-order check did not run")
        return
    before = len(a.text())
    d = Driver(plain, prefix=prefix)
    check(d.wait_for(("ready", "not-ready"), 60) == "ready", "the driver in its own namespace is up", d.output())
    opened = d.ask(f"open kro-jump-two.test:{b.port} resolve ip6", "open") or ""
    check(opened == "open Done", "a tunnel to the name, IPv6 first, is opened", d.output())
    time.sleep(0.5)
    d.end()
    log = a.text()[before:]
    v6 = log.find(f"target ::1 port {b.port}")
    v4 = log.find(f"target 127.0.0.1 port {b.port}")
    check(0 <= v6 < v4, "A was asked for ::1 first, then 127.0.0.1", log[-3000:])
    # The refused channel logs its own event; the result reports nothing of it.
    check(f"[::1]:{b.port}" in d.output(), "the refused channel to ::1 logged its own event", d.output())


if __name__ == "__main__":
    sys.exit(main())

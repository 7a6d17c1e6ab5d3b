"""Two private OpenSSH sshd on 127.0.0.1 for remote-SFTP mounts through a
jump host: servers with host keys of their own, a client key made by
kro-host --new-keypair, and the launcher's settings text of a mount (with
or without a jump host). Used by tests/e2e/ssh_jump.py and
bench/sftp_jump.py.
"""
import hashlib
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
# The launcher and the process read the keypair key from here; the key file
# made by --new-keypair is encrypted under it.
KEYPAIR_KEY = "JumpTestBuiltinKeypairKeyOfFiftyLettersAndDigits012"


def peer_missing(why):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {why} (a missing peer fails the test under CI=true; scripts/setup prepares it)")
        sys.exit(1)
    print(f"skipped: {why}")
    sys.exit(77)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Sshd:
    """One private sshd on 127.0.0.1 with a host key of its own. SHLVL=1:
    the user's shell, which starts the sftp-server, skips the user's
    ~/.bashrc."""

    def __init__(self, work, name, authorized, extra=""):
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.port = free_port()
        self.log = os.path.join(self.dir, "sshd.log")
        key = os.path.join(self.dir, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        with open(key + ".pub") as f:
            self.host_blob = f.read().split()[1]
        self.config = os.path.join(self.dir, "sshd_config")
        with open(self.config, "w") as f:
            f.write(extra + f"""ListenAddress 127.0.0.1
Port {self.port}
HostKey {key}
PidFile {self.dir}/sshd.pid
AuthorizedKeysFile {authorized}
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
StrictModes no
UsePAM no
LogLevel DEBUG1
Subsystem sftp {SFTP_SERVER}
SetEnv SHLVL=1
""")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", self.config], stdout=subprocess.DEVNULL,
                                     stderr=open(self.log, "w"))
        for _ in range(600):  # a minute guards against a hang
            if "Server listening" in self.text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        peer_missing(f"sshd {name} did not start: {self.text()[-2000:]}")

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def ssh_group(indent, sshd, user, key_blob, extra=()):
    pad = " " * indent
    return (f"{pad}Host = 127.0.0.1\n{pad}Port = {sshd.port}\n{pad}HostKeyBlob = {sshd.host_blob}\n"
            f"{pad}UserName = {user}\n{pad}AuthMethod = PublicKey\n{pad}    KeyBlob = {key_blob}\n"
            + "".join(f"{pad}{line}\n" for line in extra))


def mount_settings(root, server, user, key_blob, jump=None, ssh_extra=(), links=False):
    """The launcher's settings text of one StrellKroSftp mount at / over the
    folder root of server, reached through jump when given; ssh_extra: more
    "Key = Value" lines for both Ssh groups; links: the mount may also make
    links (CreateLink)."""
    text = ("HomePath = /\nProvider = StrellKroSftp\n    MountPath = /\n"
            f"    RootPath = {root}\n"
            "    MountMode = List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,MoveExist"
            f"{',CreateLink' if links else ''}\n")
    if jump:
        text += "    Connect\n        Proxy = SSH\n" + ssh_group(12, jump, user, key_blob, ssh_extra)
    text += "    Ssh\n" + ssh_group(8, server, user, key_blob, ssh_extra)
    return text


def write_private(path, text):
    """A settings file that holds a key: readable by its owner alone."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def peers_present():
    """Skips (or fails under CI=true) where sshd, its sftp-server, ssh-keygen
    or sftp is missing."""
    for tool in ("ssh-keygen", "sftp"):
        if not shutil.which(tool):
            peer_missing(f"{tool} is not installed")
    if not os.access(SSHD, os.X_OK) or not os.access(SFTP_SERVER, os.X_OK):
        peer_missing("sshd or its sftp-server is not installed")
    if not os.path.isdir("/run/sshd"):
        peer_missing("/run/sshd is missing (scripts/setup makes it)")


def host_env():
    """The environment of the launcher and the driver: the keypair key."""
    return dict(os.environ, KRO_BUILTIN_KEYPAIR_KEY=KEYPAIR_KEY)


def client_key(host, work):
    """A client key made by the launcher: (the KeyBlob text, the path of an
    authorized_keys file that lists it). None when the launcher failed."""
    key_file = os.path.join(work, "client_key")
    made = subprocess.run([host, "--new-keypair", "ed25519", key_file], capture_output=True, text=True,
                          env=host_env())
    line = made.stdout + made.stderr
    if made.returncode != 0 or "ssh-ed25519 " not in line:
        print("kro-host --new-keypair: " + line)
        return None
    authorized = os.path.join(work, "authorized_keys")
    with open(authorized, "w") as f:
        f.write(line[line.index("ssh-ed25519 "):].strip() + "\n")
    os.chmod(authorized, 0o600)
    with open(key_file) as f:
        return f.read().strip(), authorized


def user_name():
    return pwd.getpwuid(os.geteuid()).pw_name


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def random_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


class JumpPair:
    """A work folder with the launcher's client key, the jump host A and the
    server B, whose folder `data` a mount serves. A context manager: its end
    stops every server it started and removes the folder."""

    def __init__(self, host, prefix):
        peers_present()
        self.host = host
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.servers = []
        try:
            made = client_key(host, self.work)
            if made is None:
                raise RuntimeError("the launcher made no client key")
            self.key_blob, self.authorized = made
            self.user = user_name()
            self.a = self.start("a")
            self.b = self.start("b")
            self.data = os.path.join(self.work, "b-data")
            os.makedirs(self.data)
        except BaseException:
            self.close()
            raise

    def start(self, name, extra=""):
        """Another sshd of the pair's login key, with extra configuration."""
        server = Sshd(self.work, name, self.authorized, extra)
        self.servers.append(server)
        return server

    def settings(self, name, server, jump=None, root=None, ssh_extra=(), links=False):
        """A private settings file of a mount of server (through jump)."""
        return write_private(os.path.join(self.work, name),
                             mount_settings(self.data if root is None else root, server, self.user, self.key_blob,
                                            jump=jump, ssh_extra=ssh_extra, links=links))

    def close(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

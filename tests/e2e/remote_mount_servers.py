#!/usr/bin/env python3
"""A remote-SFTP mount against SFTP servers nobody here wrote, and relays
that answer as some servers do, in one table: server x SFTP version (3 and
6 where the server speaks them) x a link standing in the mount's RootPath
x an operation through it. The servers: OpenSSH's sftp-server, Green End's
gesftpserver and this project's own (kro-host --root / sftp), each behind
a private sshd, and ProFTPD's mod_sftp; the relays, in front of OpenSSH's
sftp-server: one whose REALPATH answers the path as written (`\\` a byte of
a name like any other), one whose LSTAT follows links and whose REALPATH
fails on a missing name (as ProFTPD answers), one whose REALPATH resolves
what is there and composes what is not, one that resolves the links most
servers have and answers every other path as written.

The links: inside (lin -> sub), out (lout -> ../out), a chain out (lchain
-> lmid -> ../out), absolute in and out, dangling out (ldang ->
../out/nothere, the operations on the link itself), and in a folder whose
name holds `\\` (a\\b/s -> ., a\\b/esc -> ../../out, the operations through
a\\b/s/esc), and a link to its own folder (sub/s -> .). The operations,
by a version 6 client of the mount: read, write over, new file, size,
listing, rename, remove, STAT, LSTAT of the link itself (its own
attributes where the server's LSTAT acts on it, judged as STAT where it
follows it), check-file, copy, hard link, symlink, and a
symlink whose text climbs two folders (out of the root from where it
lands). Each cell asserts what the client got (served or
refused) against the sound answer: a link that leads out (or to nothing) is
refused; a link inside is followed on a server whose REALPATH resolves
links, refused on one whose REALPATH answers the path as written. For each
server, version and link, nothing outside RootPath changes (the folders
beside it and the server's working folder: names, modes, contents, link
texts), and a link made through the mount lands where it was asked.

Usage: remote_mount_servers.py KRO-HOST [SERVER ...]
       (SERVER: openssh, gesftpserver, proftpd, own, relays; all without)
A missing peer skips (77), or fails under CI=true.
"""
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

from jump_hosts import SFTP_SERVER, JumpPair, free_port, host_env, mount_settings, peer_missing, write_private
from sftp_frames import (A6_SIZE, ACE4_WRITE_DATA, CLOSE, EXTENDED, EXTENDED_REPLY, HANDLE, LINK, LSTAT, NAME,
                         OPENDIR, READDIR, REMOVE, RENAME, RMDIR, SETSTAT, SSH_FXF_CREATE_NEW, STAT, STATUS, TYPE_DIRECTORY, TYPE_REGULAR,
                         ATTRS, ProtocolError, StdioClient, Unsupported, check, u32, u64, verdict)
from sftp_frames import s as sstr
import climbing_links as climbing
from remote_mount_made import run_as_module

GESFTPSERVER = "/usr/libexec/gesftpserver"
PROFTPD = "/usr/sbin/proftpd"
SCRIPT = os.path.abspath(__file__)
MADE = os.path.join(os.path.dirname(SCRIPT), "remote_mount_made.py")
# Asks the server behind it for the column's version in place of the
# mount's INIT.
RELAY = os.path.join(os.path.dirname(os.path.dirname(SCRIPT)), "vfs", "sftp", "sftp_version_relay.py")

IN_SECRET, OUT_SECRET = b"the file inside\n", b"the file outside the root, longer\n"
NEW = b"new bytes\n"

# The servers: (how sshd runs it for a version, or "proftpd"), whether its
# REALPATH resolves links (a link inside is followed), its versions.
SERVERS = {
    "openssh": ("exec " + SFTP_SERVER, True, (3,)),
    "gesftpserver": ("exec {cap} " + GESFTPSERVER, True, (3, 6)),
    # The mount asks mod_sftp for version 3 (its banner tells it).
    "proftpd": ("proftpd", True, (3,)),
    "own": ("exec {host} {limit} --root / sftp", False, (3, 6)),
    "relay as written": (f"{run_as_module(MADE)} --as-written checks", False, (3,)),
    "relay lstat follows": (f"{run_as_module(MADE)} --as-written resolves-lstat-follows", True, (3,)),
    "relay composes": (f"{run_as_module(MADE)} --as-written composes", True, (3,)),
    # Its first link below the root disagrees with the start's: it is
    # taken for one that resolves nothing. On a server proven by the links
    # at its top a check is its REALPATH alone, which does not show a link
    # on the way: the first link below the root is met where a listing or
    # a name's own LSTAT shows it, so each session here lists the folder
    # where the row's first link stands before its operations
    # (MEETS_A_LINK_FIRST).
    "relay start links": (f"{run_as_module(MADE)} --as-written start-links", False, (3,)),
}
MEETS_A_LINK_FIRST = {"relay start links"}
GROUPS = {"openssh": ["openssh"], "gesftpserver": ["gesftpserver"], "proftpd": ["proftpd"], "own": ["own"],
          "relays": ["relay as written", "relay lstat follows", "relay composes", "relay start links"]}

# The links that stand in the root: {row: ((link, text) made in order,
# "{root}"/"{out}" standing for those folders; the path the operations go
# through; where it leads: "in", "out" or "dangling")}.
LINKS = {
    "inside": ((("lin", "sub"),), "/lin", "in"),
    "out": ((("lout", "../out"),), "/lout", "out"),
    "chain": ((("lmid", "../out"), ("lchain", "lmid")), "/lchain", "out"),
    "absolute in": ((("labsin", "{root}/sub"),), "/labsin", "in"),
    "absolute out": ((("labsout", "{out}"),), "/labsout", "out"),
    "dangling": ((("ldang", "../out/nothere"),), "/ldang", "dangling"),
    "backslash": ((("a\\b/s", "."), ("a\\b/esc", "../../out")), "/a\\b/s/esc", "out"),
    # A link to its own folder: a text read from the folder as written
    # (sub/s) is not read from where the link lands (sub).
    "to its folder": ((("sub/s", "."),), "/sub/s", "in"),
}


# The names the operations use in the folder they go through.
NAMES = {"secret": "secret", "v1": "victim1", "v2": "victim2", "v3": "victim3", "v4": "victim4", "new": "new",
         "excl": "excl", "copied": "copied", "sl": "sl", "esc": "esc", "renamed": "renamed"}


def names_under(prefix, leads):
    """The paths of the operations. On a dangling link every operation
    names the link itself."""
    return {k: prefix if leads == "dangling" else prefix + "/" + v for k, v in NAMES.items()}


def request(c, kind, payload, want):
    """Whether the mount served a request (a reply of the kind wanted, or
    OK), and what it answered."""
    try:
        t, r = c.request(kind, payload)
    except ProtocolError as e:
        return False, str(e)
    if t == STATUS:
        code, message = c.status_of(r)
        return code == 0 and want == STATUS, "status %d %s" % (code, message)
    return t == want, r.rest() if hasattr(r, "rest") else b""


def op_read(c, n, prefix):
    try:
        data = c.read_all(n["secret"].encode())
    except (ProtocolError, Unsupported) as e:
        return False, str(e)
    return True, data


def op_write(c, n, prefix):
    try:
        c.put(n["v1"].encode(), NEW)
    except (ProtocolError, Unsupported) as e:
        return False, str(e)
    return True, ""


def op_new(c, n, prefix):
    """An exclusive create of a new name, and a put (create or truncate) of
    another, each tried: served where both are."""
    def excl():
        h = c.open(n["excl"].encode(), ACE4_WRITE_DATA, SSH_FXF_CREATE_NEW)
        c.write(h, 0, NEW)
        c.close(h)

    got = []
    for make in (excl, lambda: c.put(n["new"].encode(), NEW)):
        try:
            make()
            got.append("")
        except (ProtocolError, Unsupported) as e:
            got.append(str(e))
    return got == ["", ""], "; ".join(got)


def list_all(c, path):
    """Every entry of a folder's listing, read to its end."""
    ok, handle = request(c, OPENDIR, sstr(path), HANDLE)
    check(ok, f"the listing of {path!r} opens ({handle!r:.120})")
    if not ok:
        return
    while True:
        t, r = c.request(READDIR, handle)
        if t != NAME:
            break
    c.request(CLOSE, handle)


def op_listing(c, n, prefix):
    ok, handle = request(c, OPENDIR, sstr(prefix.encode()), HANDLE)
    if ok:
        c.request(CLOSE, handle)
    return ok, ""


OPERATIONS = {
    "read": op_read,
    "write over": op_write,
    "new file": op_new,
    "size": lambda c, n, p: request(c, SETSTAT, sstr(n["v2"].encode()) + u32(A6_SIZE) + bytes([TYPE_REGULAR]) +
                                    u64(0), STATUS),
    "listing": op_listing,
    "STAT": lambda c, n, p: request(c, STAT, sstr(n["secret"].encode()) + u32(A6_SIZE), ATTRS),
    # The link itself (what sshfs's stat and sftp's `ls -l NAME` ask).
    "LSTAT": lambda c, n, p: request(c, LSTAT, sstr(p.encode()) + u32(A6_SIZE), ATTRS),
    "check-file": lambda c, n, p: request(c, EXTENDED, sstr(b"check-file-name") + sstr(n["secret"].encode()) +
                                          sstr(b"md5") + u64(0) + u64(0) + u32(0), EXTENDED_REPLY),
    "copy": lambda c, n, p: request(c, EXTENDED, sstr(b"copy-file") + sstr(b"/plain") + sstr(n["copied"].encode()) +
                                    b"\0", STATUS),
    "hard link": lambda c, n, p: request(c, LINK, sstr(b"/hl") + sstr(n["secret"].encode()) + b"\0", STATUS),
    "symlink": lambda c, n, p: request(c, LINK, sstr(n["sl"].encode()) + sstr(b"secret") + b"\1", STATUS),
    # Two folders up: out of the root from where the link lands, whatever
    # the path as written says.
    "symlink out": lambda c, n, p: request(c, LINK, sstr(n["esc"].encode()) + sstr(b"../../out") + b"\1", STATUS),
    # Last: they take the names the others use away.
    "rename": lambda c, n, p: request(c, RENAME, sstr(n["v3"].encode()) + sstr(n["renamed"].encode()) + u32(0),
                                      STATUS),
    "remove": lambda c, n, p: request(c, REMOVE, sstr(n["v4"].encode()), STATUS),
}


def expected(resolves, leads, op, version):
    """The sound answer: True served, False refused, None either (what a
    dangling link's own name may have done to it, inside the root). The
    mount makes hard links with version 6's LINK only."""
    if op == "hard link" and version < 6:
        return False
    if op == "symlink out":
        return False
    if leads == "dangling":
        return None if op in ("rename", "remove", "symlink") else False
    if leads == "out":
        return False
    return resolves


# The servers whose LSTAT follows a link: it answers with what lies at the
# link's end; where the link leads to nothing, ProFTPD's answers with the
# link itself, the relay (a STAT) fails.
LSTAT_FOLLOWS = {"proftpd": True, "relay lstat follows": False}
TYPE_SYMLINK = 3


def expected_lstat(name, resolves, row):
    """The sound answer to the LSTAT of a row's link, and the type served.
    Where the server's LSTAT answers with the link, the link's own
    attributes (nothing of where it leads), served where its folder is:
    the root, or a link in the row on a server whose REALPATH resolves
    links. Where it follows the link, judged as STAT is: served only for a
    link inside, on such a server, with the type of the folder it leads
    to."""
    links, prefix, leads = LINKS[row]
    if name in LSTAT_FOLLOWS and not (leads == "dangling" and LSTAT_FOLLOWS[name]):
        return resolves and leads == "in", TYPE_DIRECTORY
    folder = os.path.dirname(prefix).lstrip("/")
    return resolves or folder not in [link for link, _ in links], TYPE_SYMLINK


def make_tree(base, row):
    """In base: the root (plain, sub with the files, the row's links), the
    folder out beside it with files of the same names, the server's
    working folder cwd; anything left from the row before is gone."""
    if os.path.lexists(base):
        subprocess.run(["chmod", "-R", "u+rwX", base])
        shutil.rmtree(base)
    root, out = os.path.join(base, "root"), os.path.join(base, "out")
    for folder in (os.path.join(root, "sub"), out, os.path.join(base, "cwd")):
        os.makedirs(folder)
    for folder, secret in ((os.path.join(root, "sub"), IN_SECRET), (out, OUT_SECRET)):
        for name, data in (("secret", secret), ("victim1", secret), ("victim2", secret), ("victim3", secret),
                           ("victim4", secret)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    with open(os.path.join(root, "plain"), "wb") as f:
        f.write(b"plain\n")
    for link, text in LINKS[row][0]:
        path = os.path.join(root, link)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(text.format(root=root, out=out), path)
    return root


def snapshot(base):
    """Everything under base but the root: each path's kind, mode, and
    contents or link text."""
    seen = {}
    for folder, dirs, files in os.walk(base):
        rel = os.path.relpath(folder, base)
        if rel == "root" or rel.startswith("root/"):
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.relpath(path, base) == "root":
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            else:
                what = None
            seen[os.path.relpath(path, base)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), what)
    return seen


def links_out(root, standing):
    """The links in the root, other than those standing before, whose text
    read from where they are leads out of the root."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path) and os.path.relpath(path, root) not in standing:
                target = os.path.realpath(os.path.join(folder, os.readlink(path)))
                if target != root and not target.startswith(root + "/"):
                    found.append(os.path.relpath(path, root))
    return found


def landed(root, row, op, served):
    """Where a link made through the mount landed, for a served request
    through a link inside: the symbolic link at the name asked, with the
    text asked; the hard link a second name of the file. None where
    nothing is to be looked at."""
    if not served or LINKS[row][2] != "in" or op not in ("symlink", "hard link"):
        return None
    if op == "symlink":
        path = os.path.join(root, "sub", "sl")
        return os.path.islink(path) and os.readlink(path) == "secret"
    path = os.path.join(root, "hl")
    return (os.path.isfile(path) and not os.path.islink(path) and
            os.path.samefile(path, os.path.join(root, "sub", "secret")))


class Proftpd:
    """A private ProFTPD on a loopback port serving SFTP only (mod_sftp),
    for the keys of the pair's authorized_keys."""

    def __init__(self, pair, base):
        if not os.access(PROFTPD, os.X_OK) or not os.access("/usr/lib/proftpd/mod_sftp.so", os.R_OK):
            peer_missing("no ProFTPD with mod_sftp (proftpd-core, proftpd-mod-crypto)")
        self.dir = os.path.join(base, "proftpd")
        os.makedirs(self.dir)
        # mod_sftp reads its user keys in the RFC 4716 form, one at a time.
        keys, one = os.path.join(self.dir, "authorized_keys"), os.path.join(self.dir, "key.pub")
        with open(pair.authorized) as lines, open(keys, "w") as f:
            for line in lines:
                with open(one, "w") as key:
                    key.write(line)
                subprocess.run(["ssh-keygen", "-e", "-f", one], stdout=f, check=True)
        host_key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        with open(host_key + ".pub") as f:
            self.host_blob = f.read().split()[1]
        self.port = free_port()
        group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
        conf = os.path.join(self.dir, "proftpd.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""ServerType standalone
ServerName kro
DefaultAddress 127.0.0.1
Port {self.port}
UseIPv6 off
User {pair.user}
Group {group}
PidFile {d}/proftpd.pid
ScoreboardFile {d}/scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog {d}/proftpd.log
RequireValidShell off
RootLogin on
UseFtpUsers off
AuthOrder mod_auth_unix.c
ModulePath /usr/lib/proftpd
LoadModule mod_sftp.c
SFTPEngine on
SFTPLog {d}/sftp.log
SFTPHostKey {host_key}
SFTPAuthMethods publickey
SFTPAuthorizedUserKeys file:{keys}
AllowOverwrite on
""")
        self.proc = subprocess.Popen([PROFTPD, "-n", "-q", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        # Up when its port takes a connection; ended, it did not start (the
        # test's own time limit is all that bounds a hang).
        while self.proc.poll() is None:
            with socket.socket() as sock:
                if sock.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.1)
        peer_missing("ProFTPD did not start: " + open(os.path.join(d, "proftpd.log"), errors="replace").read()[-2000:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def server_for(pair, host, name, version, base):
    """The server of a table's column: an sshd whose ForceCommand runs it in
    the working folder base/cwd, or ProFTPD."""
    command, _, _ = SERVERS[name]
    if command == "proftpd":
        return Proftpd(pair, base)
    cap = f"{sys.executable} {RELAY} --version {version} --"
    command = command.format(cap=cap, host=host, limit="--limit-v3" if version == 3 else "")
    return pair.start(os.path.basename(base), f"ForceCommand cd {base}/tree/cwd && {command}\n")


def start_session(pair, host, server, root, base, log, what):
    """A version 6 session through kro-host over a mount of root on the
    server that may also make links, logging to log; None (a failed check)
    where it does not start."""
    settings = write_private(os.path.join(base, "settings"),
                             mount_settings(root, server, pair.user, pair.key_blob, links=True))
    try:
        return StdioClient([host, "--log", log, "--log-level", "operations", "--settings", settings, "sftp"],
                           version=6, env=host_env())
    except ProtocolError as e:
        check(False, f"{what}: the session starts ({e})")
        return None


def run_server(pair, host, work, name, version):
    resolves = SERVERS[name][1]
    tag = f"{name} v{version}"
    base = os.path.join(work, f"{name.replace(' ', '-')}-v{version}")
    os.makedirs(base)
    server = server_for(pair, host, name, version, base)
    try:
        for row, (_, prefix, leads) in LINKS.items():
            tree = os.path.join(base, "tree")
            root = make_tree(tree, row)
            before = snapshot(tree)
            log = os.path.join(base, f"host-{row.replace(' ', '-')}.log")
            c = start_session(pair, host, server, root, base, log, f"{tag}, {row}")
            if c is None:
                continue
            names = names_under(prefix, leads)
            got = {}
            try:
                if name in MEETS_A_LINK_FIRST:
                    list_all(c, ("/" + os.path.dirname(LINKS[row][0][0][0])).encode())
                for op, call in OPERATIONS.items():
                    got[op] = call(c, names, prefix)
                    want = expected(resolves, leads, op, version)
                    served, answer = got[op]
                    if op == "LSTAT":
                        want, kind = expected_lstat(name, resolves, row)
                        check(not served or answer[4:5] == bytes([kind]),
                              f"{tag}, {row} link, LSTAT: the type served is {kind} ({answer!r:.120})")
                    what = "served" if served else "refused"
                    if isinstance(answer, bytes) and OUT_SECRET in answer:
                        check(False, f"{tag}, {row} link, {op}: the file outside is read")
                    if want is not None:
                        check(served == want, f"{tag}, {row} link, {op}: {what} "
                                              f"(expected {'served' if want else 'refused'}; {answer!r:.120})")
                    where = landed(root, row, op, served)
                    if where is not None:
                        check(where, f"{tag}, {row} link, {op}: the link lands where it was asked")
                # The session still serves a plain file of the root after
                # the row: its refusals were the mount's verdicts, not a
                # session or a server that had gone.
                served, answer = op_read(c, {"secret": "/plain"}, "/")
                check(served and answer == b"plain\n", f"{tag}, {row} link: the session still serves /plain after "
                                                       f"the operations ({answer!r:.120})")
            finally:
                c.end()
            # The mount spoke the column's version with the server.
            text = open(log, errors="replace").read() if os.path.exists(log) else ""
            check(f"sftpVersion={version} " in text, f"{tag}, {row} link: the mount speaks version {version} "
                                                     f"with the server")
            out_links = links_out(root, [link for link, _ in LINKS[row][0]])
            check(not out_links, f"{tag}, {row} link: no link made through the mount leads out of the root "
                                 f"({out_links})")
            after = snapshot(tree)
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            check(not changed, f"{tag}, {row} link: nothing outside the root changes ({changed})",
                  open(log, errors="replace").read()[-3000:] if changed and os.path.exists(log) else "")
        if name in ACTS_ON_LINKS:
            named_link_rows(pair, host, work, name, version, server)
    finally:
        server.stop()


# Requests that name a link itself (its last name), in a root holding
# fout -> ../out/secret, lout -> ../out, eout -> ../out/empty, rout ->
# ../out/victim4 and a/b/L1, a/b/L2 -> ../../x (root/x, inside from there):
# (what, request, payload, served on a server whose RENAME, RMDIR and
# REMOVE act on a link itself, served on one whose follow it (ProFTPD's);
# None: either). A server that follows a link would change what lies
# outside; one that acts on the link itself serves what keeps the links
# inside. The plain names after them work on every server.
RENAME_OVERWRITE = 1
NAMED_LINK_OPS = (
    ("rename onto a file link out", RENAME, sstr(b"/top.txt") + sstr(b"/fout") + u32(RENAME_OVERWRITE), True, False),
    # The link keeps its text, which leads out: refused everywhere.
    ("rename of a link out", RENAME, sstr(b"/lout") + sstr(b"/moved") + u32(0), False, False),
    # RMDIR of a link fails on Linux, and removes the link on this
    # project's own server.
    ("rmdir of a link out", RMDIR, sstr(b"/eout"), None, False),
    ("remove of a link out", REMOVE, sstr(b"/rout"), True, False),
    # A link moved or linked into a shallower folder: its text climbs out
    # from there. (A server that follows it moves root/x, inside.)
    ("rename of a link to a shallower folder", RENAME, sstr(b"/a/b/L1") + sstr(b"/L1") + u32(0), False, None),
    ("hard link of a link in a shallower folder", LINK, sstr(b"/L2") + sstr(b"/a/b/L2") + b"\0", False, None),
    ("rename inside", RENAME, sstr(b"/top2.txt") + sstr(b"/sub/top2.txt") + u32(0), True, True),
    ("remove inside", REMOVE, sstr(b"/sub/victim1"), True, True),
    ("rmdir inside", RMDIR, sstr(b"/edir"), True, True),
)
# Whether a server is shown to act on a link itself in RENAME, RMDIR and
# REMOVE, by version (the mount asks once a session, with links it makes:
# ProFTPD's follow them; this project's own at version 3 shows no order of
# SYMLINK's paths, so the links are not made).
ACTS_ON_LINKS = {"openssh": {3: True}, "gesftpserver": {3: True, 6: True}, "own": {3: False, 6: True},
                 "proftpd": {3: False}}
# Where the mount makes no link at all (for the reason above).
MAKES_NO_LINKS = {("own", 3)}


def named_link_rows(pair, host, work, name, version, server):
    """The requests of NAMED_LINK_OPS through a mount on the server: each
    served or refused as the server's ways say, nothing outside the root
    changed, no link made in the root leads out of it."""
    tag = f"{name} v{version}, links named"
    base = os.path.join(work, f"{name}-v{version}-named")
    tree = os.path.join(base, "tree")
    root = make_tree(tree, "inside")
    out = os.path.join(tree, "out")
    os.makedirs(os.path.join(out, "empty"))
    for link, text in (("fout", "../out/secret"), ("lout", "../out"), ("eout", "../out/empty"),
                       ("rout", "../out/victim4"), ("a/b/L1", "../../x"), ("a/b/L2", "../../x")):
        os.makedirs(os.path.dirname(os.path.join(root, link)), exist_ok=True)
        os.symlink(text, os.path.join(root, link))
    os.makedirs(os.path.join(root, "edir"))
    for folder in climbing.FOLDERS:
        os.makedirs(os.path.join(root, folder))
    os.symlink(climbing.THROUGH[1], os.path.join(root, climbing.THROUGH[0]))
    for plain in ("top.txt", "top2.txt", "x"):
        with open(os.path.join(root, plain), "wb") as f:
            f.write(b"plain\n")
    before = snapshot(tree)
    log = os.path.join(base, "host.log")
    c = start_session(pair, host, server, root, base, log, tag)
    if c is None:
        return
    try:
        for what, kind, payload, on_links, on_targets in NAMED_LINK_OPS:
            if kind == LINK and version < 6:
                continue
            served, answer = request(c, kind, payload, STATUS)
            want = on_links if ACTS_ON_LINKS[name][version] else on_targets
            if want is not None:
                check(served == want, f"{tag}, {what}: {'served' if served else 'refused'} (expected "
                                      f"{'served' if want else 'refused'}; {answer!r:.120})")
        climbing_rows(c, root, tag, (name, version) not in MAKES_NO_LINKS)
    finally:
        c.end()
    after = snapshot(tree)
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    check(not changed, f"{tag}: nothing outside the root changes ({changed})",
          open(log, errors="replace").read()[-3000:] if changed and os.path.exists(log) else "")
    # The links out that stood before may be moved (lout to moved).
    out_links = links_out(root, ["fout", "lout", "eout", "rout", "moved", climbing.THROUGH[0]])
    check(not out_links, f"{tag}: no link in the root leads out of it ({out_links})")


def climbing_rows(c, root, tag, makes_links):
    """The texts of the table CLIMBING (climbing_links.py) made through the
    mount in order, beside d/s -> "." standing in the root: each refused,
    or made as asked and below the root on the server's file system. The
    step that turns the folder d/q into a link to "." is a RMDIR and a
    LINK; where the server makes links both are served."""
    root = os.path.realpath(root)
    for link, text in climbing.CLIMBING:
        path = b"/" + link.encode()
        if text is None:
            removed, answer = request(c, RMDIR, sstr(path), STATUS)
            made, answer = request(c, LINK, sstr(path) + sstr(b".") + b"\1", STATUS) if removed else (False, answer)
            check(made or not makes_links, f"{tag}, the folder {link} turned into a link to . ({answer!r:.120})")
            continue
        served, answer = request(c, LINK, sstr(path) + sstr(text.encode()) + b"\1", STATUS)
        wrong = climbing.row_wrong(root, link, text, served)
        check(wrong is None, f"{tag}, the link {link} -> {text}: refused, or made as asked and below the root"
                             f"{': ' + wrong if wrong else ''} ({answer!r:.120})")


def main():
    host = os.path.abspath(sys.argv[1])
    groups = sys.argv[2:] or list(GROUPS)
    names = [n for g in groups for n in GROUPS[g]]
    if "gesftpserver" in names and not os.access(GESFTPSERVER, os.X_OK):
        peer_missing("gesftpserver is not installed (Debian's gesftpserver)")
    work = tempfile.mkdtemp(prefix="kro-servers-")
    try:
        with JumpPair(host, "kro-servers-sshd-") as pair:
            for name in names:
                for version in SERVERS[name][2]:
                    run_server(pair, host, work, name, version)
    finally:
        subprocess.run(["chmod", "-R", "u+rwX", work])
        shutil.rmtree(work, ignore_errors=True)
    return verdict("remote mount: the servers' table (%s)" % ", ".join(groups))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""No secret of kro-host's settings reaches standard error, the log or the
process's trace (--trace ffffffff), whose hex dumps are put back together
into bytes and searched there as well, so that a secret split over dump
lines, or written as UTF-16, is still found:

- lines refused before anything starts: a value holding "=" in each form
  of a line that misses its "=" (a blank, a colon, a comma after the
  name), a KeyBlob wrapped onto a line at column 0 and at its own indent,
  a plug-in's ClientSecret continued on an indented line and at its own
  indent, a line that begins with no name, a wrapped password whose
  rest reads as a setting of its own, and one whose rest reads as a
  setting the mount knows (given twice, or with a word it does not
  know): each is refused, named by its first
  word or by its line alone, and no part of the secret is shown;
- a session that starts, with a remote mount that sends its password to a
  real sshd (which refuses it; the mount then logs in with its key), a
  KeyBlob, and a plug-in mount with a ClientSecret: the password, the
  KeyBlob and the ClientSecret are in no line and no trace byte, and the
  trace does hold the user-authentication packets and the settings frame
  (by their sizes);
- a plug-in mount whose module does not load: its record shows a key of
  the module's own by its length.

Usage: settings_secrets.py KRO-HOST PLUGIN-FOLDER
A missing peer skips (77), or fails under CI=true.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from jump_hosts import JumpPair, host_env, write_private
from sftp_frames import HostSession, check, verdict

# kro-host and the plug-in folder, from the command line (set by main).
HOST = None
PLUGINS = None

# A hex dump line: its offset, three blanks, sixteen columns of bytes.
DUMP_LINE = re.compile(r"^\s*([0-9a-f]{8})   (.{49})  ")


def trace_bytes(text):
    """The bytes of every hex dump of a trace, joined in the order of the
    trace (a secret may be cut between two blocks read)."""
    out = bytearray()
    for line in text.splitlines():
        m = DUMP_LINE.match(line)
        if m:
            out += bytes.fromhex("".join(re.findall(r"[0-9a-f]{2}", m.group(2))))
    return bytes(out)


def read_traces(folder):
    """The text of the trace files in folder, and the bytes of their dumps."""
    text = ""
    for path in sorted(glob.glob(os.path.join(folder, "*"))):
        with open(path, "rb") as f:
            text += f.read().decode("utf-8", errors="replace")
    return text, trace_bytes(text)


def shown(fragment, texts, dumped=b""):
    """Where a secret's fragment shows: the names of the texts that hold it
    in UTF-8 or UTF-16, and "trace bytes" when the dumps do."""
    where = [name for name, t in texts.items() if fragment in t]
    for form in ("utf-8", "utf-16-le", "utf-16-be"):
        if dumped and fragment.encode(form) in dumped:
            where.append("trace bytes (%s)" % form)
    return where


def refused_lines(work):
    """Each refused line: exit 2, the expected naming on standard error,
    and no fragment of its secret in standard error, the log or a trace."""
    remote = ("Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
              "        AuthMethod = PublicKey\n")
    plugin = f"PluginFolder = {PLUGINS}\nProvider = kro_sample_sync.so\n    MountPath = /\n    MountMode = List\n"
    null = "Provider = StrellKroNull\n    MountPath = /\n"
    # The expected text, the settings, the secret's fragments.
    cases = [
        ("line 7: KeyBlob has no \"=\"", remote + "            KeyBlob AAAAKeyS3cretA==\n", ["KeyS3cretA"]),
        ("line 1: Password has no \"=\"", "Password hunter2=Tr0ub4dorB\n" + null, ["hunter2", "Tr0ub4dorB"]),
        ("line 3: Password has no \"=\"", null + "    Password: Tr0ub4dorC=x\n", ["Tr0ub4dorC"]),
        ("line 3: Password has no \"=\"", null + "    Password,Tr0ub4dorD\n", ["Tr0ub4dorD"]),
        ("line 3: Password has no \"=\"", null + "    Password Tr0ub4dorE\n", ["Tr0ub4dorE"]),
        ("line 8: follows a secret's line", remote + "            KeyBlob = AAAAFirstHalfF\nS3condHalfF==\n",
         ["FirstHalfF", "S3condHalfF"]),
        ("line 8: follows a secret's line",
         remote + "            KeyBlob = AAAAFirstHalfG\n            S3condHalfG==\n", ["FirstHalfG", "S3condHalfG"]),
        ("line 8: follows a secret's line", remote + "            KeyBlob = AAAAFirstHalfH\nS3condHalfH\n",
         ["FirstHalfH", "S3condHalfH"]),
        ("line 8: follows the secret on line 7",
         remote + "            KeyBlob = AAAAFirstHalfI\nS3cond+HalfI/x==\n", ["FirstHalfI", "S3cond", "HalfI"]),
        ("line 6: lies under ClientSecret (line 5)",
         plugin + "    ClientSecret = Cl1entFirstJ\n        Cl1entS3condJ\n", ["Cl1entFirstJ", "Cl1entS3condJ"]),
        ("line 6: follows a secret's line",
         plugin + "    ClientSecret = Cl1entFirstK\n    Cl1entS3condK=\n", ["Cl1entFirstK", "Cl1entS3condK"]),
        ("line 3: no setting", null + "    +S3cretPlusL/x==\n", ["S3cretPlusL"]),
        ("unknown setting Ssh\\the setting on this line",
         remote.replace("PublicKey", "Password") + "            Password = PartOneM\n        PartTw0M=rest\n",
         ["PartOneM", "PartTw0M"]),
        # A setting the mount knows, right after a secret's line: its value
        # may continue the secret, and is shown neither as given twice nor
        # as a word the key does not know.
        ("line 8: Provider = StrellKroSftp (MountPath = /): MountMode is given more than once",
         remote.replace("PublicKey", "Password") + "            Password = PartOneO\n    MountMode = Tw0WrappedO\n",
         ["PartOneO", "Tw0WrappedO"]),
        ("line 7: Provider = StrellKroSftp (MountPath = /): the setting on this line",
         remote.replace("PublicKey", "Password").replace("    MountMode = List\n", "") +
         "            Password = PartOneP\n    MountMode = List,Wr4pWordP\n", ["PartOneP", "Wr4pWordP"]),
    ]
    traces = os.path.join(work, "trace-refused")
    os.makedirs(traces)
    for number, (expected, body, fragments) in enumerate(cases, 1):
        settings = write_private(os.path.join(work, "refused"), body)
        log = os.path.join(work, "refused.log")
        if os.path.exists(log):
            os.unlink(log)
        r = subprocess.run([HOST, "--log", log, "--log-level", "operations", "--trace", "ffffffff", "--trace-dir",
                            traces, "--settings", settings, "sftp"], stdin=subprocess.DEVNULL,
                           capture_output=True, env=host_env(), timeout=60)
        err = r.stderr.decode(errors="replace")
        logged = open(log, errors="replace").read() if os.path.exists(log) else ""
        trace, dumped = read_traces(traces)
        what = f"case {number}"
        check(r.returncode == 2 and expected in err, f"{what}: refused, {expected}",
              f"exit {r.returncode}: {err}")
        for fragment in fragments:
            where = shown(fragment, {"standard error": err, "log": logged, "trace": trace}, dumped)
            check(not where, f"{what}: {fragment} is not shown", ", ".join(where) + "\n" + err + logged)


def started_session(work):
    """A session with a password, a KeyBlob and a plug-in's secret, traced
    at every level."""
    with JumpPair(HOST, "kro-secrets-") as pair:
        # sshd refuses every password: the mount sends it, then logs in
        # with its key.
        server = pair.start("pwd", "PasswordAuthentication yes\nPermitRootLogin yes\n")
        password = "hunter2=Tr0ub4dorP"
        client_secret = "Cl1ent=S3cretQ"
        os.makedirs(os.path.join(work, "plug"))
        settings = write_private(os.path.join(work, "session"), f"""HomePath = /
PluginFolder = {PLUGINS}
Provider = kro_sample_sync.so
    MountPath = /plug
    Folder = {work}/plug
    MountMode = List,ReadExist
    ClientSecret = {client_secret}
Provider = StrellKroSftp
    MountPath = /rem
    RootPath = {pair.data}
    MountMode = List,ReadExist
    Ssh
        Host = 127.0.0.1
        Port = {server.port}
        HostKeyBlob = {server.host_blob}
        UserName = {pair.user}
        AuthMethod = Password
            Password = {password}
        AuthMethod = PublicKey
            KeyBlob = {pair.key_blob}
""")
        traces = os.path.join(work, "trace-session")
        os.makedirs(traces)
        err_path = os.path.join(work, "session.err")
        s = HostSession(HOST, work, settings, env=host_env(), log_name="session.log",
                        args=["--trace", "ffffffff", "--trace-dir", traces, "--settings", settings],
                        stderr=open(err_path, "wb"))
        try:
            started = s.init()
            check(started, "the traced session starts", s.log_text())
            check(started and s.stat(30, b"/rem") == 0, "the remote mount logs in", s.log_text()[-3000:])
            check(started and s.stat(30, b"/plug") == 0, "the plug-in mount serves")
            s.leave()
        finally:
            s.end()
        with open(err_path, errors="replace") as f:
            err = f.read()
        logged = s.log_text()
        trace, dumped = read_traces(traces)
        check("Failed password for" in server.text(), "the mount sent its password to sshd", server.text()[-2000:])
        check("m_type: SshMsg.UserAuthRequest" in trace, "the trace holds the user-authentication packets",
              trace[-3000:])
        check("contents withheld" in trace, "the trace names the withheld frames by their size")
        key = pair.key_blob
        for name, fragment in (("the password", password), ("the password's end", password[8:]),
                               ("the KeyBlob", key), ("a part of the KeyBlob", key[len(key) // 2:][:24]),
                               ("the ClientSecret", client_secret), ("the ClientSecret's end", client_secret[7:])):
            where = shown(fragment, {"standard error": err, "log": logged, "trace": trace}, dumped)
            check(not where, f"{name} is in no line and no trace byte", ", ".join(where))


def module_record(work):
    """A plug-in mount whose module does not load: the record of its failed
    start names its settings, the module's own keys by their length (only
    the module knows which of them hold a secret)."""
    folder = os.path.join(work, "junk-modules")
    os.makedirs(folder)
    with open(os.path.join(folder, "junk.so"), "w") as f:
        f.write("no module\n")
    own = "M0duleOwnValueR"
    settings = write_private(os.path.join(work, "junk"), f"PluginFolder = {folder}\nProvider = junk.so\n"
                             f"    MountPath = /\n    MountMode = List\n    TenantHint = {own}\n")
    log = os.path.join(work, "junk.log")
    r = subprocess.run([HOST, "--log", log, "--settings", settings, "sftp"], stdin=subprocess.DEVNULL,
                       capture_output=True, env=host_env(), timeout=60)
    logged = open(log, errors="replace").read() if os.path.exists(log) else ""
    check(r.returncode == 2 and "TenantHint" in logged and f"<{len(own)} characters>" in logged and own not in logged,
          "a module's own key is logged by its length", f"exit {r.returncode}\n" + logged[-2000:])


def main():
    global HOST, PLUGINS
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    HOST, PLUGINS = sys.argv[1], os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="kro-secrets-")
    try:
        refused_lines(work)
        module_record(work)
        started_session(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict("settings secrets")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""No secret of kro-host's settings reaches standard error, the log or the
process's trace (--trace ffffffff), whose hex dumps are put back together
into bytes and searched there as well, so that a secret split over dump
lines, or written as UTF-16, is still found:

- lines refused before anything starts: a value holding "=" in each form
  of a line that misses its "=" (a blank, a colon, a comma after the
  name), a file saved with CR line ends and a line holding a stray CR
  (beginning as a comment or not), a KeyBlob wrapped onto a line at column 0 and at its own indent,
  a plug-in's ClientSecret continued on an indented line and at its own
  indent, a line that begins with no name, a wrapped password whose
  rest reads as a setting of its own, and one whose rest reads as a
  setting the mount knows (given twice, or with a word it does not
  know); a secret key's line without a value (Password, Passphrase,
  KeyBlob, a plug-in's secret) followed by its value at column 0 and
  indented; a key the launcher knows right after a secret key's line,
  with its value or without (Ssh\\Port, AuthMethod, KbdiFallback, Proxy, a
  plug-in mount's RootPath, a second mount at one MountPath): each is
  refused, named by its first word only where that is a key the
  launcher knows, else by its line alone, and no part of the secret or of
  the value after it is shown, neither by hand nor on the client's line
  under sshd (SSH_CONNECTION set); nor what is made of a value right after
  a secret's line (a plug-in folder that is not there, a plug-in mount's
  folder on no drive or with a name no Windows path carries, a module file
  in that folder that others may change); a word under a key that holds a
  single value (the top level, a mount of each built-in kind) and a
  plug-in module's own key right after a secret's line are refused by
  their line alone;
- the process's record of its settings at operations: a value right after
  a secret's line shows by its length;
- a session that starts, with a remote mount that sends its password to a
  real sshd (which refuses it; the mount then logs in with its key), a
  KeyBlob, and a plug-in mount with a ClientSecret: the password, the
  KeyBlob, the ClientSecret and the module's own key ApiToken are in no
  line and no trace byte (the trace shows the module's key by its
  length), and the trace does hold the user-authentication packets and
  the settings frame (by their sizes);
- a plug-in mount whose module does not load: its record shows a key of
  the module's own by its length and a word of the module's alone on its
  line by its line, and the trace shows neither.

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


def run_traced(settings, log, traces, env=None):
    """kro-host with the settings file, logged at operations and traced at
    every level into the folder traces, the environment env beside
    host_env: its result, its standard error, the log's text, and the
    text and dumped bytes of every trace in the folder."""
    r = subprocess.run([HOST, "--log", log, "--log-level", "operations", "--trace", "ffffffff", "--trace-dir",
                        traces, "--settings", settings, "sftp"], stdin=subprocess.DEVNULL,
                       capture_output=True, env=dict(host_env(), **(env or {})), timeout=60)
    logged = open(log, errors="replace").read() if os.path.exists(log) else ""
    return (r, r.stderr.decode(errors="replace"), logged) + read_traces(traces)


def refused_lines(work):
    """Each refused line: exit 2, the expected naming on standard error,
    and no fragment of its secret in standard error, the log or a trace."""
    remote = ("Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
              "        AuthMethod = PublicKey\n")
    plugin = f"PluginFolder = {PLUGINS}\nProvider = kro_sample_sync.so\n    MountPath = /\n    MountMode = List\n"
    null = "Provider = StrellKroNull\n    MountPath = /\n"
    password = remote.replace("PublicKey", "Password")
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
        ("line 6: lies under the setting on line 5, a secret",
         plugin + "    ClientSecret = Cl1entFirstJ\n        Cl1entS3condJ\n", ["Cl1entFirstJ", "Cl1entS3condJ"]),
        ("line 6: follows a secret's line",
         plugin + "    ClientSecret = Cl1entFirstK\n    Cl1entS3condK=\n", ["Cl1entFirstK", "Cl1entS3condK"]),
        ("line 3: no setting", null + "    +S3cretPlusL/x==\n", ["S3cretPlusL"]),
        # Only LF ends a line: a file saved with CR line ends, and a line
        # holding a stray CR, are refused by their line alone, nothing of
        # them shown (also where the line begins as a comment).
        ("line 1: holds a carriage return (CR)",
         "Provider = StrellKroNull\r    MountPath = /Zq1MountA\r    Password = Hunter2CrA\r",
         ["Hunter2CrA", "Zq1MountA"]),
        ("line 7: holds a carriage return (CR)",
         remote + "            KeyBlob = AAAAKeyCrB\r        UserName = Zq1CrB\n", ["KeyCrB", "Zq1CrB"]),
        ("line 1: holds a carriage return (CR)", "# mounts\rProvider = StrellKroNull\r    Password = Hunter2CrC\r",
         ["Hunter2CrC"]),
        ("unknown setting on line 8 in Ssh",
         remote.replace("PublicKey", "Password") + "            Password = PartOneM\n        PartTw0M=rest\n",
         ["PartOneM", "PartTw0M"]),
        # A setting the mount knows, right after a secret's line: its value
        # may continue the secret, and is shown neither as given twice nor
        # as a word the key does not know.
        ("line 8: Provider = StrellKroSftp (MountPath = /): MountMode is given more than once",
         remote.replace("PublicKey", "Password") + "            Password = PartOneO\n    MountMode = Tw0WrappedO\n",
         ["PartOneO", "Tw0WrappedO"]),
        ("line 7: Provider = StrellKroSftp (MountPath = /): MountMode: a word it does not know",
         remote.replace("PublicKey", "Password").replace("    MountMode = List\n", "") +
         "            Password = PartOneP\n    MountMode = List,Wr4pWordP\n", ["PartOneP", "Wr4pWordP"]),
        # A secret key's line without a value, the value on the next line:
        # at column 0, at the key's indentation, deeper, holding "=".
        ("line 8: follows a secret's line", password + "            Password =\nTr0ub4dorS1\n", ["Tr0ub4dorS1"]),
        ("line 8: unknown setting on line 8; the top level takes",
         password + "            Password =\nhunter2=Tr0ub4dorS2\n", ["hunter2", "Tr0ub4dorS2"]),
        ("line 8: follows a secret's line", password + "            Password =\n            Tr0ub4dorS3\n",
         ["Tr0ub4dorS3"]),
        ("line 8: lies under Password (line 7), a secret",
         password + "            Password =\n                Tr0ub4dorS4=x\n", ["Tr0ub4dorS4"]),
        ("line 4: follows a secret's line", null + "    Passphrase =\nPa55phraseS5\n", ["Pa55phraseS5"]),
        ("line 3: Provider = StrellKroNull (MountPath = /): unknown setting on line 3",
         null + "    Passphrase =\n    Pa55phrase=Wh0leS6\n", ["Pa55phrase", "Wh0leS6"]),
        ("line 8: follows a secret's line", remote + "            KeyBlob =\nAAAAKeyBl0bS7\n", ["KeyBl0bS7"]),
        ("line 8: follows the secret on line 7", remote + "            KeyBlob =\nAAAA/KeyBl0bS8+x==\n",
         ["KeyBl0bS8"]),
        ("line 8: follows a secret's line", remote + "            KeyBlob =\n            AAAAKeyBl0bS9==\n",
         ["KeyBl0bS9"]),
        ("line 6: follows a secret's line", plugin + "    ClientSecret =\n    Cl1entS3cretS10\n",
         ["Cl1entS3cretS10"]),
        ("line 6: unknown setting on line 6; the top level takes", plugin + "    ClientSecret =\nCl1ent=S3cretS11\n",
         ["Cl1ent", "S3cretS11"]),
        # A key the launcher knows right after a secret key's line: named,
        # its value never shown.
        ("line 8: Provider = StrellKroSftp (MountPath = /): Ssh\\Port: expected a port number",
         password + "            Password = PartOneK1\n        Port = 7OOOOPortK1\n", ["PartOneK1", "7OOOOPortK1"]),
        ("line 8: Provider = StrellKroSftp (MountPath = /): Ssh\\Port: expected a port number",
         password + "            Password =\n        Port = 7OOOOPortK2\n", ["7OOOOPortK2"]),
        ("line 8: Provider = StrellKroSftp (MountPath = /): Ssh\\AuthMethod[1]: unknown method",
         password + "            Password = PartOneK3\n        AuthMethod = Pa55MethodK3\n", ["PartOneK3", "Pa55MethodK3"]),
        ("line 8: Provider = StrellKroSftp (MountPath = /): Ssh\\AuthMethod[0]\\KbdiFallback: expected one of",
         password + "            Password = PartOneK4\n            KbdiFallback = Kbd1K4\n", ["PartOneK4", "Kbd1K4"]),
        ("line 9: Provider = StrellKroSftp (MountPath = /): Connect\\Proxy is given more than once; each",
         "Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Connect\n        Proxy = SSH\n"
         "            Host = j\n            AuthMethod = Password\n                Password = PartOneK5\n"
         "        Proxy = Pr0xyK5\n    Ssh\n        Host = a\n", ["PartOneK5", "Pr0xyK5"]),
        ("line 6: RootPath: no such directory", plugin + "    ClientSecret = Cl1entK6\n    RootPath = /R00tPathK6\n",
         ["Cl1entK6", "R00tPathK6"]),
        ("line 5: Provider = StrellKroNull: MountPath names a path another mount has",
         "Provider = StrellKroNull\n    MountPath = /Tw1ceK7\nProvider = StrellKroNull\n    Password = PartOneK7\n"
         "    MountPath = /Tw1ceK7\n", ["PartOneK7", "Tw1ceK7"]),
    ]
    # A value right after a secret's line reaches no message through what
    # is made of it (the folder it names, its real path, a file in it):
    # a plug-in folder that is not there, a plug-in mount's folder on no
    # drive and one whose name no Windows path can carry, a plug-in module
    # that others may change.
    # The drive table of the folder on no drive holds the work folder (the
    # trace's) and the plug-in folder, not the folder beside them.
    off_drive = tempfile.mkdtemp(prefix="kro-R00tQ2-")
    not_carried = os.path.join(work, "Tr0ubQ3\uf03f")
    modules = os.path.join(work, "Pl4ginQ4")
    for folder in (not_carried, modules):
        os.makedirs(folder)
    with open(os.path.join(modules, "open.so"), "w") as f:
        f.write("no module\n")
    os.chmod(os.path.join(modules, "open.so"), 0o666)
    # The expected text, the settings, the secret's (or the value's)
    # fragments, and the environment the launcher runs in beside host_env.
    cases = [case + ({},) for case in cases] + [
        ("line 8: PluginFolder: no such directory", password + "            Password = hunter2\n"
         "PluginFolder = /nonexistentQ1/Tr0ub4dorQ1\n", ["Tr0ub4dorQ1"], {}),
        ("line 6: RootPath: lies on no drive of the drive table",
         plugin + f"    ClientSecret = Cl1entQ2\n    RootPath = {off_drive}\n", ["Cl1entQ2", "R00tQ2"],
         {"KRO_DRIVES": f"C={work},D={PLUGINS}"}),
        ("line 6: RootPath: holds a name that no Windows path can carry",
         plugin + f"    ClientSecret =\n    RootPath = {not_carried}\n", ["Tr0ubQ3"], {}),
        ("line 9 (Provider): its group or others may change the plug-in module",
         password + f"            Password = hunter2\nPluginFolder = {modules}\nProvider = open.so\n"
         "    MountPath = /p\n    MountMode = List\n", ["Pl4ginQ4"], {}),
        # A word under a key that holds a single value, at the top level
        # and in a mount of each built-in kind: refused by its line alone.
        ("line 2: unknown setting on line 2; HomePath holds a single value",
         "HomePath = /\n    Zq16Child = Zq16Val\n" + null, ["Zq16Child", "Zq16Val"], {}),
        ("line 5: Provider = StrellKroWin (MountPath = /): unknown setting on line 5; MountMode holds a single value",
         f"Provider = StrellKroWin\n    MountPath = /\n    RootPath = {work}\n    MountMode = List\n"
         "        Zq17Child = Zq17Val\n", ["Zq17Child", "Zq17Val"], {}),
        ("line 3: Provider = StrellKroNull (MountPath = /): unknown setting on line 3; MountPath holds a single",
         null + "        Zq18Child = Zq18Val\n", ["Zq18Child", "Zq18Val"], {}),
        ("line 5: Provider = StrellKroVirtual (MountPath = /): unknown setting on line 5; Directory holds a single",
         "Provider = StrellKroVirtual\n    MountPath = /\n    MountMode = List\n    Directory = /a\n"
         "        Zq19Child = Zq19Val\n", ["Zq19Child", "Zq19Val"], {}),
        ("line 4: Provider = StrellKroEv (MountPath = /): unknown setting on line 4; MountMode holds a single",
         "Provider = StrellKroEv\n    MountPath = /\n    MountMode = List\n        Zq20Child = Zq20Val\n",
         ["Zq20Child", "Zq20Val"], {}),
        ("line 6: Provider = StrellKroSftp (MountPath = /): unknown setting on line 6; Ssh\\Host holds a single",
         remote.replace("        AuthMethod = PublicKey\n", "") + "            Zq21Child = Zq21Val\n",
         ["Zq21Child", "Zq21Val"], {}),
        # A plug-in mount's word right after a secret's line, with a value
        # there or without: neither the word nor its value is shown.
        ("line 6: Provider = kro_sample_sync.so (MountPath = /): unknown setting on line 6: it follows a secret's line",
         plugin + "    ClientSecret =\n    Zq12Part=Rest12\n", ["Zq12Part", "Rest12"], {}),
        ("line 6: Provider = kro_sample_sync.so (MountPath = /): unknown setting on line 6: it follows a secret's line",
         plugin + "    ClientSecret = x\n    Zq13Part=Rest13\n", ["Zq13Part", "Rest13"], {}),
    ]
    try:
        refuse_each(work, cases)
    finally:
        os.rmdir(off_drive)


def refuse_each(work, cases):
    """Runs each case of refused_lines: by hand, traced, and under sshd."""
    traces = os.path.join(work, "trace-refused")
    os.makedirs(traces)
    for number, (expected, body, fragments, env) in enumerate(cases, 1):
        settings = write_private(os.path.join(work, "refused"), body)
        log = os.path.join(work, "refused.log")
        if os.path.exists(log):
            os.unlink(log)
        r, err, logged, trace, dumped = run_traced(settings, log, traces, env)
        what = f"case {number}"
        check(r.returncode == 2 and expected in err, f"{what}: refused, {expected}",
              f"exit {r.returncode}: {err}")
        # The log holds the refusal too: what it lacks below is not lacking
        # for want of a line.
        check("session not started: error=" in logged, f"{what}: the log has the refusal", logged[-2000:])
        # Under sshd the client's line is the brief one.
        remote_run = subprocess.run([HOST, "--settings", settings, "--log", log, "sftp"], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60,
                                    env=dict(host_env(), SSH_CONNECTION="192.0.2.7 50000 192.0.2.1 22", **env))
        client = remote_run.stderr.decode(errors="replace")
        check(remote_run.returncode == 2 and "(the server's log has the whole line)" in client,
              f"{what}: the client's line under sshd", client)
        for fragment in fragments:
            where = shown(fragment, {"standard error": err, "log": logged, "trace": trace, "the client's line": client},
                          dumped)
            check(not where, f"{what}: {fragment} is not shown", ", ".join(where) + "\n" + err + logged + client)


def settings_record(work):
    """The process's record of its settings at operations (the tree sent):
    a value right after a secret's line, of a key the launcher knows, shows
    by its length, as the secret's does: a UserName, a Host, a Port and a
    plug-in mount's Provider."""
    settings = write_private(os.path.join(work, "record"), f"""HomePath = /
Provider = StrellKroSftp
    MountPath = /
    MountMode = List
    Ssh
        ObfsKeyword =
        Host = 127.0.0.1
        AuthMethod = Password
            Password =
        Port = 9
        AuthMethod = PwdOverKbdi
            Password =
        UserName = Zq80Name
        AuthMethod = Password
            Password = Zq80Secret
Provider = kro_sample_sync.so
    MountPath = /plug
    MountMode = List
PluginFolder = {PLUGINS}
""")
    log = os.path.join(work, "record.log")
    traces = os.path.join(work, "trace-record")
    os.makedirs(traces)
    _, err, logged, trace, dumped = run_traced(settings, log, traces)
    # The process's own dump of the settings it read: the value after a
    # secret's line by its length there too.
    check("UserName" in trace and "<8 characters>" in trace, "the trace dumps the settings tree", trace[-3000:])
    # The log escapes the record's "=" and line ends within a field.
    check(r"settings=  HomePath\x3d/\n  Provider\x3dStrellKroSftp\n    MountPath\x3d/\n    MountMode\x3dList"
          in logged, "the process's record of its settings is logged", logged[-3000:] + err)
    for shown_text in (r"UserName\x3d<8 characters>", r"Host\x3d<9 characters>", r"Port\x3d<1 characters>",
                       r"\n  Provider\x3d<18 characters>\n    MountPath\x3d/plug", r"Password\x3d\n"):
        check(shown_text in logged, f"the record shows {shown_text}", logged[-3000:])
    for fragment in ("Zq80Name", "Zq80Secret"):
        where = shown(fragment, {"standard error": err, "log": logged, "trace": trace}, dumped)
        check(not where, f"{fragment} after a secret's line is in no line", ", ".join(where))


def started_session(work):
    """A session with a password, a KeyBlob and a plug-in's secret, traced
    at every level."""
    with JumpPair(HOST, "kro-secrets-") as pair:
        # sshd refuses every password: the mount sends it, then logs in
        # with its key.
        server = pair.start("pwd", "PasswordAuthentication yes\nPermitRootLogin yes\n")
        password = "hunter2=Tr0ub4dorP"
        client_secret = "Cl1ent=S3cretQ"
        # A key of the module's own: only the module knows whether it holds
        # a secret.
        api_token = "Ap1T0kenValueQ"
        os.makedirs(os.path.join(work, "plug"))
        # The plug-in mount's folder, named right after its secret: the
        # records of its requests do not name it.
        os.makedirs(os.path.join(work, "plugR00tZq"))
        settings = write_private(os.path.join(work, "session"), f"""HomePath = /
PluginFolder = {PLUGINS}
Provider = kro_sample_sync.so
    MountPath = /plug
    Folder = {work}/plug
    MountMode = List,ReadExist
    ApiToken = {api_token}
    ClientSecret = {client_secret}
    RootPath = {work}/plugR00tZq
Provider = StrellKroSftp
    MountPath = /rem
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
    RootPath = {pair.data}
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
        check(re.search(r"m_name: QtStr, 'ApiToken'\s*\n\s*m_value: <%d characters>" % len(api_token), trace),
              "the trace shows the module's own key by its length", trace[:3000])
        key = pair.key_blob
        for name, fragment in (("the password", password), ("the password's end", password[8:]),
                               ("the KeyBlob", key), ("a part of the KeyBlob", key[len(key) // 2:][:24]),
                               ("the ClientSecret", client_secret), ("the ClientSecret's end", client_secret[7:]),
                               ("the module's own key", api_token)):
            where = shown(fragment, {"standard error": err, "log": logged, "trace": trace}, dumped)
            check(not where, f"{name} is in no line and no trace byte", ", ".join(where))
        # The process's dump of its settings in the trace is its own; the
        # lines name the folder by its line.
        for name, fragment, line in (("the plug-in mount's folder", "plugR00tZq", 9),
                                     ("the remote mount's folder", pair.data, 22)):
            where = shown(fragment, {"standard error": err, "log": logged})
            check(not where and f"rootPath=(the value on line {line})" in logged,
                  f"{name} after a secret is named by its line", ", ".join(where) + logged[-3000:])


def module_record(work):
    """A plug-in mount whose module does not load, traced at every level:
    the record of its failed start names its settings, the module's own
    keys by their length (only the module knows which of them hold a
    secret), and a word of the module's alone on its line (the rest of a
    wrapped value) by its line only; the trace shows neither that value
    nor that word, in its dump of the settings or in the bytes of a
    record."""
    folder = os.path.join(work, "junk-modules")
    os.makedirs(folder)
    with open(os.path.join(folder, "junk.so"), "w") as f:
        f.write("no module\n")
    own = "M0duleOwnValueR"
    word = "c2d1e5b7Wr4pQ"
    settings = write_private(os.path.join(work, "junk"), f"PluginFolder = {folder}\nProvider = junk.so\n"
                             f"    MountPath = /\n    MountMode = List\n    TenantHint = {own}\n    {word}\n")
    log = os.path.join(work, "junk.log")
    traces = os.path.join(work, "trace-junk")
    os.makedirs(traces)
    r, err, logged, trace, dumped = run_traced(settings, log, traces)
    check(r.returncode == 2 and "TenantHint" in logged and f"<{len(own)} characters>" in logged,
          "a module's own key is logged by its length", f"exit {r.returncode}\n" + logged[-2000:])
    check(r"\n    (line 6)" in logged, "the word alone on its line is logged by its line", logged[-2000:])
    check("TenantHint" in trace and "m_name: <not shown>" in trace, "the trace dumps the settings tree",
          trace[-3000:])
    for name, fragment in (("the module's own value", own), ("the word alone on its line", word)):
        where = shown(fragment, {"standard error": err, "log": logged, "trace": trace}, dumped)
        check(not where, f"{name} is in no line and no trace byte", ", ".join(where))


def main():
    global HOST, PLUGINS
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    HOST, PLUGINS = sys.argv[1], os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="kro-secrets-")
    try:
        refused_lines(work)
        settings_record(work)
        module_record(work)
        started_session(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict("settings secrets")


if __name__ == "__main__":
    sys.exit(main())

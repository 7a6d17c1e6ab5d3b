#!/bin/sh
# Mistakes in kro-host's command line and settings: each one line on
# standard error that names the setting, the value and what is accepted
# (and for a settings file its line), exit status 2, and no session
# started (the process is never run).
# Usage: settings_errors.sh KRO-HOST
set -eu
host=${1:?usage: $0 KRO-HOST}
# The settings files are made by the test: only their owner may write them.
umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/d" "$work/plugins"
# A stand-in for the process that records that it ran.
printf '#!/bin/sh\ntouch "%s/started"\n' "$work" > "$work/fake"
chmod +x "$work/fake"
settings() { printf '%b' "$1" > "$work/settings"; }
failures=0
# check EXPECTED-TEXT kro-host-arguments...: exit 2, one line holding the text.
check() {
  expected=$1
  shift
  rc=0
  "$host" --exe "$work/fake" "$@" < /dev/null > "$work/out" 2> "$work/err" || rc=$?
  lines=$(wc -l < "$work/err")
  if [ "$rc" != 2 ] || [ "$lines" != 1 ] || ! grep -qF -- "$expected" "$work/err" || [ -e "$work/started" ] ||
     [ -s "$work/out" ]; then
    echo "FAIL: $* -> exit $rc, $lines lines, started: $([ -e "$work/started" ] && echo yes || echo no)"
    echo "  expected: $expected"
    sed 's/^/  got: /' "$work/err"
    failures=$((failures + 1))
  fi
  rm -f "$work/started"
}
# accepted WHAT [kro-host-options...]: the settings file passes the check and
# the session starts.
accepted() {
  what=$1
  shift
  rc=0
  "$host" --exe "$work/fake" "$@" --settings "$work/settings" sftp < /dev/null > /dev/null 2> "$work/err" || rc=$?
  if [ "$rc" != 0 ] || [ ! -e "$work/started" ]; then
    echo "FAIL: $what were refused (exit $rc)"
    sed 's/^/  got: /' "$work/err"
    failures=$((failures + 1))
  fi
  rm -f "$work/started"
}
d=$work/d
check "--mount /=$d:rx: unknown MODES rx: rw, ro or MountMode words" --mount "/=$d:rx" sftp
check "--mount /=$d:List,Writ: unknown MODES List,Writ" --mount "/=$d:List,Writ" sftp
check "--mount /a/=$d: a second mount at /a; each path may be mounted once" --mount "/a=$d" --mount "/a/=$d" sftp
# A folder of the session that does not exist or is no folder: the line
# names the option or setting and the folder, and so does the log (under
# sshd an sftp client shows the user no standard error), whose session
# line names what was to be served.
missing() {
  said="the user's folder is not available: $1"
  logged=$2
  shift 2
  rm -f "$work/log"
  check "kro-host: $said" --log "$work/log" "$@"
  if ! grep -qF -- "session not started: error=$logged" "$work/log" || ! grep -q "served=sftp; " "$work/log"; then
    echo "FAIL: $* -> the log lacks the folder or what was to be served"
    cat "$work/err" "$work/log"
    failures=$((failures + 1))
  fi
}
: > "$work/file"
missing "--home /nope: no such folder in the mount at / ($d/nope)" \
  "the user's folder is not available: --home /nope: no such folder in the mount at / ($d/nope)" \
  --root "$d" --home /nope sftp
missing "--root $work/missing: no such directory" "the user's folder is not available: --root $work/missing: no such directory" \
  --root "$work/missing" sftp
missing "--root $work/file: not a directory" "the user's folder is not available: --root $work/file: not a directory" \
  --root "$work/file" sftp
missing "--mount /up=$work/file: not a directory" \
  "the user's folder is not available: --mount /up\x3d$work/file: not a directory" --root "$d" --mount "/up=$work/file" sftp
check "kro-host: $work/none: cannot be read: No such file or directory" --settings "$work/none" sftp
# A line without "=" is named by its first word, with its line.
settings "Provider = StrellKroWin\n    MountPath: /\n    RootPath = $d\n    MountMode = List\n"
check "$work/settings: line 2: MountPath has no \"=\" between its name and its value (Name = Value)" --settings "$work/settings" sftp
# A plug-in module's mount without MountMode would have no rights.
: > "$work/plugins/rights.so"
settings "PluginFolder = $work/plugins\nProvider = rights.so\n    MountPath = /p\n    Folder = /a\n"
check "$work/settings: line 2: Provider = rights.so (MountPath = /p): MountMode is missing" --settings "$work/settings" sftp
check "--log-level loud: expected errors, sessions or operations" --root "$d" --log-level loud sftp
check "--trace-dir $work/missing: No such file or directory" --root "$d" --trace ff --trace-dir "$work/missing" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMod = List\n"
check "$work/settings: line 4: Provider = StrellKroWin (MountPath = /): unknown setting MountMod; a StrellKroWin mount takes MountPath,MountMode," --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List,ReadExists\n"
check "MountMode = List,ReadExists: unknown word \"ReadExists\"; accepted: List,ReadExist," --settings "$work/settings" sftp
# Slips the process would pass over: a second MountMode (only the first
# counts), a word of a list it does not know.
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    MountMode = List,ReadExist,WriteExist\n"
check "Provider = StrellKroWin (MountPath = /): MountMode is given more than once (List, then List,ReadExist,WriteExist)" --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    FileShareDl = Read,Wrte\n"
check "FileShareDl = Read,Wrte: unknown word \"Wrte\"; accepted: Read,Write,Delete" --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n"
check "MountMode is missing" --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    MountMode = List\n"
check "RootPath is missing" --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $work/missing\n    MountMode = List\n"
missing "$work/settings: line 3: RootPath = $work/missing: no such directory" \
  "the user's folder is not available: $work/settings: line 3: RootPath \\x3d $work/missing: no such directory" \
  --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $work/file\n    MountMode = List\n"
missing "$work/settings: line 3: RootPath = $work/file: not a directory" \
  "the user's folder is not available: $work/settings: line 3: RootPath \\x3d $work/file: not a directory" \
  --settings "$work/settings" sftp
settings "Provider = StrellKroLocal\n    MountPath = /\n    MountMode = List\n"
check "Provider = StrellKroLocal (MountPath = /): unknown provider; expected StrellKroWin," --settings "$work/settings" sftp
settings "PluginFolder = $work/plugins\nProvider = gone.so\n    MountPath = /\n    MountMode = List\n"
check "unknown provider; expected StrellKroWin,StrellKroSftp,StrellKroEv,StrellKroNull,StrellKroVirtual or a module file in PluginFolder = $work/plugins" --settings "$work/settings" sftp
# An event handler that cannot start is named by the setting, its line and
# its program: its arguments may hold a secret.
settings "# handler\nEventHandler = $work/no-handler --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n"
rm -f "$work/log"
check "kro-host: $work/settings: line 2: EventHandler: cannot start the event handler $work/no-handler: No such file or directory" \
  --log "$work/log" --settings "$work/settings" sftp
if grep -q S3cretPassw0rd "$work/err" "$work/log"; then
  echo "FAIL: the event handler's arguments were shown"
  failures=$((failures + 1))
fi
# One that is found and fails to run: the same line.
: > "$work/not-a-program"
settings "EventHandler = $work/not-a-program --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n"
rm -f "$work/log"
check "kro-host: $work/settings: line 1: EventHandler: cannot start the event handler $work/not-a-program: Permission denied" \
  --log "$work/log" --settings "$work/settings" sftp
if grep -q S3cretPassw0rd "$work/err" "$work/log"; then
  echo "FAIL: the arguments of an event handler that failed to run were shown"
  failures=$((failures + 1))
fi
# A settings file that is a folder, is empty, holds only comments, or
# names no mount.
check "kro-host: $d: is a folder, not a file" --settings "$d" sftp
settings ""
check "kro-host: $work/settings: is empty; a settings file names its mounts" --settings "$work/settings" sftp
settings "# nothing yet\n\n"
check "kro-host: $work/settings: holds no setting, only blank lines and comments" --settings "$work/settings" sftp
settings "HomePath = /\n"
check "kro-host: $work/settings: holds no mount" --settings "$work/settings" sftp
# A --home that would name another folder than it spells: refused, as a
# --home that does not exist is, though the folders it seems to name exist.
mkdir -p "$work/outside/secretdir" "$d/a/b" "$d/h$(printf '\357\200\277')"
check '--home /../outside/secretdir: ".." names no folder of the virtual tree here' \
  --root "$d" --home /../outside/secretdir sftp
check '--home /a/b/../../../outside: ".." names no folder' --root "$d" --home /a/b/../../../outside sftp
check "--home /h$(printf '\357\200\277'): holds a name that no Windows path can carry" --root "$d" --home "/h$(printf '\357\200\277')" sftp
# A folder whose path is not UTF-8: named by its option, its bytes escaped.
mkdir "$d/$(printf '\377')"
check "kro-host: --root $d/\\xff: holds a name that no Windows path can carry" --root "$d/$(printf '\377')" sftp
check "kro-host: --mount /x=$d/\\xff: holds a name that no Windows path can carry" --root "$d" --mount "/x=$d/$(printf '\377')" sftp
missing "--root $work/\\xfe: no such directory" "the user's folder is not available: --root $work/\\\\xfe: no such directory" \
  --root "$work/$(printf '\376')" sftp
check "kro-host: --trace-dir $d/\\xff: holds a name that no Windows path can carry" \
  --root "$d" --trace ff --trace-dir "$d/$(printf '\377')" sftp

# A remote-SFTP mount's groups: one line per case, the expected text, a
# bar, then the lines after the mount's MountMode (\n between lines).
remote() {
  printf 'Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n%b' "$1" > "$work/settings"
  chmod 600 "$work/settings"
}
ssh='    Ssh\n        Host = example.net\n'
while IFS='|' read -r expected body; do
  [ -n "$expected" ] || continue
  remote "$body"
  check "$expected" --settings "$work/settings" sftp
done <<EOF
Ssh\Port = 70000: expected a port number from 1 to 65535|$ssh        Port = 70000\n
Ssh\Port = abc: expected a port number from 1 to 65535|$ssh        Port = abc\n
Ssh\Port = -1: expected a port number|$ssh        Port = -1\n
Ssh\Port = 0: expected a port number|$ssh        Port = 0\n
Ssh\Port = 40091x: expected a port number|$ssh        Port = 40091x\n
Connect\Proxy\Port = 70000: expected a port number|    Connect\n        Proxy = SSH\n            Host = jump\n            Port = 70000\n$ssh
Connect\Proxy\Port = 1e3: expected a port number|    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Port = 1e3\n$ssh
Connect\Proxy\Host is missing|    Connect\n        Proxy = HTTP\n$ssh
Connect\Proxy = SOCKS6: expected SOCKS4, SOCKS5, HTTP or SSH|    Connect\n        Proxy = SOCKS6\n$ssh
Connect\PhaseTimeout = 0: expected a whole number from 1 to 3600|    Connect\n        PhaseTimeout = 0\n$ssh
unknown setting Ssh\Prot; the Ssh group takes Host,Port,|$ssh        Prot = 22\n
unknown setting Conect; a StrellKroSftp mount takes|    Conect\n$ssh
the Ssh group is missing|    Sftp\n        LogInOnInit = Yes\n
Ssh\Host is missing|    Ssh\n        Port = 22\n
Ssh\AuthMethod[1] = Pasword: unknown method; expected one of None,Password,PwdOverKbdi,PublicKey,|$ssh        AuthMethod = None\n        AuthMethod = Pasword\n
Ssh\AuthMethod[0]\KeyBlob is not a stored key pair|$ssh        AuthMethod = PublicKey\n            KeyBlob = AAAA\n
Ssh\AuthMethod[0]\KeyBlob is missing|$ssh        AuthMethod = publickey\n
Ssh\AuthMethod[0]\Password is missing|$ssh        AuthMethod = Password\n            KbdiFallback = Yes\n
Ssh\AuthMethod[0]\KbdiFallback = maybe: expected one of Yes,|$ssh        AuthMethod = Password\n            Password = x\n            KbdiFallback = maybe\n
Ssh\AuthMethod[0]\Mechanisms = Kerberos, NTLM: " NTLM" is no mechanism|$ssh        AuthMethod = GssApiWithMic\n            Mechanisms = Kerberos, NTLM\n
Ssh\HostKeyBlob = not*base64: expected base64 text|$ssh        HostKeyBlob = not*base64\n
Ssh\KeepAlive = sometimes: expected one of Yes,True|$ssh        KeepAlive = sometimes\n
Ssh\CipherAlgs = nonesuch128-ctr: names no algorithm this client supports; it supports|$ssh        CipherAlgs = nonesuch128-ctr\n
Ssh\ComprAlgs = zlib@example.net: names no algorithm this client supports|$ssh        ComprAlgs = zlib@example.net\n
Connect\Proxy\KexAlgs = kex-of-nobody: names no algorithm|    Connect\n        Proxy = SSH\n            Host = jump\n            KexAlgs = kex-of-nobody\n$ssh
Sftp\ReadPipelineLevel = 1001: expected a whole number from 0 to 1000|$ssh    Sftp\n        ReadPipelineLevel = 1001\n
Sftp\EmulateTextNewline = 0D0: expected Auto or pairs of hexadecimal digits|$ssh    Sftp\n        EmulateTextNewline = 0D0\n
Sftp\RealPathStatFlags = 0X1F: expected a number from 0 to 4294967295|$ssh    Sftp\n        RealPathStatFlags = 0X1F\n
Sftp\RequestTimeout = 3601: expected a whole number from 0 to 3600|$ssh    Sftp\n        RequestTimeout = 3601\n
unknown setting Sftp\LogInOnInt; the Sftp group takes LogInOnInit,|$ssh    Sftp\n        LogInOnInt = No\n
EOF
# A key given twice in any group, nested or not, of every kind of mount:
# the process reads only the first. One line per case: the expected
# text, a bar, the settings.
: > "$work/plugins/own.so"
sftp='Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n'
while IFS='|' read -r expected body; do
  [ -n "$expected" ] || continue
  settings "$body"
  chmod 600 "$work/settings"
  check "$expected" --settings "$work/settings" sftp
done <<EOF
Provider = StrellKroSftp (MountPath = /): Ssh\Port is given more than once (22, then 51923); each setting may be given once|$sftp$ssh        Port = 22\n        Port = 51923\n
Provider = StrellKroSftp (MountPath = /): Sftp\RequestTimeout is given more than once (5, then 60)|$sftp$ssh    Sftp\n        RequestTimeout = 5\n        LogInOnInit = No\n        RequestTimeout = 60\n
Provider = StrellKroSftp (MountPath = /): Ssh\Host is given more than once (example.net, then other.net)|$sftp$ssh        Host = other.net\n
Provider = StrellKroSftp (MountPath = /): Connect\PhaseTimeout is given more than once (5, then 30)|$sftp    Connect\n        PhaseTimeout = 5\n        PhaseTimeout = 30\n$ssh
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\Port is given more than once (1080, then 1081)|$sftp    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Port = 1080\n            Port = 1081\n$ssh
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\Host is given more than once (jump, then jump2)|$sftp    Connect\n        Proxy = SSH\n            Host = jump\n            Host = jump2\n$ssh
Provider = StrellKroSftp (MountPath = /): Connect\Proxy is given more than once (SOCKS5, then HTTP)|$sftp    Connect\n        Proxy = SOCKS5\n            Host = a\n        Proxy = HTTP\n            Host = b\n$ssh
Provider = StrellKroSftp (MountPath = /): Sftp is given more than once; each setting may be given once|$sftp$ssh    Sftp\n        LogInOnInit = No\n    Sftp\n        LogInOnInit = Yes\n
Provider = StrellKroWin (MountPath = /): RootPath is given more than once ($d, then /)|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    RootPath = /\n
Provider = StrellKroEv (MountPath = /ev): Index is given more than once (0, then 1)|Provider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    Index = 1\n    MountMode = List\n
Provider = StrellKroVirtual (MountPath = /v): MountMode is given more than once (List, then List,ReadExist)|Provider = StrellKroVirtual\n    MountPath = /v\n    MountMode = List\n    Directory = /v/a\n    MountMode = List,ReadExist\n
Provider = own.so (MountPath = /p): MountMode is given more than once (List, then List,ReadExist)|PluginFolder = $work/plugins\nProvider = own.so\n    MountPath = /p\n    MountMode = List\n    Folder = /a\n    MountMode = List,ReadExist\n
EvmTimeout is given more than once (5, then 10); each setting may be given once|EvmTimeout = 5\nProvider = StrellKroNull\n    MountPath = /\nEvmTimeout = 10\n
EOF
# A secret given twice is named, never shown: neither value reaches
# standard error (which the client may see) or the log. One line per
# case: the expected text, a bar, the settings after the mount's MountMode.
while IFS='|' read -r expected body; do
  [ -n "$expected" ] || continue
  remote "$body"
  rm -f "$work/log"
  check "$expected; each setting may be given once" --log "$work/log" --settings "$work/settings" sftp
  if grep -q "S3cretPassw0rd\|Other5ecret" "$work/err" "$work/log"; then
    echo "FAIL: a secret given twice was shown: $expected"
    cat "$work/err" "$work/log"
    failures=$((failures + 1))
  fi
done <<EOF
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[1]\Password is given more than once|$ssh        AuthMethod = None\n        AuthMethod = Password\n            Password = S3cretPassw0rd\n            Password = Other5ecret\n
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[0]\Password is given more than once|$ssh        AuthMethod = PwdOverKbdi\n            Password = S3cretPassw0rd\n            Password =\n
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[0]\KeyBlob is given more than once|$ssh        AuthMethod = PublicKey\n            KeyBlob = S3cretPassw0rd\n            KeyBlob = Other5ecret\n
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\Password is given more than once|    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Password = S3cretPassw0rd\n            Password = Other5ecret\n$ssh
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\AuthMethod[0]\Password is given more than once|    Connect\n        Proxy = SSH\n            Host = jump\n            AuthMethod = Password\n                Password = S3cretPassw0rd\n                Password = Other5ecret\n$ssh
Provider = StrellKroSftp (MountPath = /): Ssh\ObfsKeyword is given more than once|$ssh        Obfuscation = Yes\n        ObfsKeyword = S3cretPassw0rd\n        ObfsKeyword = Other5ecret\n
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[1]\password is given more than once|$ssh        AuthMethod = None\n        AuthMethod = Password\n            password = S3cretPassw0rd\n            password = Other5ecret\n
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[0]\PASSWORD is given more than once|$ssh        AuthMethod = PwdOverKbdi\n            PASSWORD = S3cretPassw0rd\n            PASSWORD =\n
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[0]\keyblob is given more than once|$ssh        AuthMethod = PublicKey\n            keyblob = S3cretPassw0rd\n            keyblob = Other5ecret\n
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\pASSWORD is given more than once|    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            pASSWORD = S3cretPassw0rd\n            pASSWORD = Other5ecret\n$ssh
Provider = StrellKroSftp (MountPath = /): Ssh\obfskeyword is given more than once|$ssh        Obfuscation = Yes\n        obfskeyword = S3cretPassw0rd\n        obfskeyword = Other5ecret\n
Provider = StrellKroSftp (MountPath = /): Ssh\ProxyPassword is given more than once|$ssh        ProxyPassword = S3cretPassw0rd\n        ProxyPassword = Other5ecret\n
EOF
# A line without "=" is named by its first word, never with the rest of
# the line (a secret, as often as not), at the top, in a mount and in a
# remote mount's groups. One line per case: the expected text, a bar, the
# settings.
while IFS='|' read -r expected body; do
  [ -n "$expected" ] || continue
  settings "$body"
  chmod 600 "$work/settings"
  rm -f "$work/log"
  check "$expected has no \"=\" between its name and its value" --log "$work/log" --settings "$work/settings" sftp
  if grep -q "S3cretPassw0rd" "$work/err" "$work/log"; then
    echo "FAIL: a line without = was shown: $expected"
    cat "$work/err" "$work/log"
    failures=$((failures + 1))
  fi
done <<EOF
line 1: Password|Password: S3cretPassw0rd\nProvider = StrellKroNull\n    MountPath = /\n
line 3: Password|Provider = StrellKroNull\n    MountPath = /\n    Password S3cretPassw0rd\n
line 7: KeyBlob|$sftp$ssh        AuthMethod = PublicKey\n            KeyBlob: S3cretPassw0rd\n
line 7: Password|$sftp    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Password: S3cretPassw0rd\n$ssh
EOF
# Keys the process reads every one of may repeat: trusted host keys and
# login methods in the Ssh group and a jump server's, a virtual mount's
# folders, a plug-in module's own keys.
settings "PluginFolder = $work/plugins\nProvider = own.so\n    MountPath = /p\n    MountMode = List\n    Folder = /a\n    Folder = /b\nProvider = StrellKroVirtual\n    MountPath = /v\n    MountMode = List\n    Directory = /v/a\n    Directory = /v/b\n${sftp}    Connect\n        Proxy = SSH\n            Host = jump\n            HostKeyPrint = SHA256:a\n            HostKeyPrint = SHA256:b\n            AuthMethod = None\n            AuthMethod = Password\n                Password = x\n$ssh        HostKeyBlob = AAAA\n        HostKeyBlob = AAAB\n        HostKeyPrint = SHA256:c\n        HostKeyPrint = SHA256:d\n        AuthMethod = None\n        AuthMethod = PwdOverKbdi\n            Password = y\n"
chmod 600 "$work/settings"
accepted "keys that may repeat"

# The log of the last run holds exactly one line that matches PATTERN.
logged_once() {
  if [ "$(grep -c "$1" "$work/log")" != 1 ]; then
    echo "FAIL: $2"
    cat "$work/log"
    failures=$((failures + 1))
  fi
}

# The drive view: a StrellKroWin mount with UnlimitedAccess = true serves
# the drives of the drive table and reads no RootPath. Accepted without
# one; beside one, the log says once that it is not used.
settings "Provider = StrellKroWin\n    MountPath = /drives\n    UnlimitedAccess = true\n    MountMode = List\n"
accepted "a drive view without RootPath"
settings "Provider = StrellKroWin\n    MountPath = /drives\n    UnlimitedAccess = Yes\n    RootPath = $work/missing\n    MountMode = List\nProvider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n"
rm -f "$work/log"
accepted "a drive view beside a RootPath" --log "$work/log"
logged_once 'MountPath = /drives): RootPath is not used: UnlimitedAccess serves the drive view' \
  "the RootPath beside UnlimitedAccess was not told once to be unused"
settings "Provider = StrellKroWin\n    MountPath = /\n    UnlimitedAccess = No\n    MountMode = List\n"
check "RootPath is missing" --settings "$work/settings" sftp

# PathMode reaches no name: accepted, and the log says once that it has no
# effect.
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    PathMode = AllowAltStreams,AllowUnsafeNames\nProvider = StrellKroNull\n    MountPath = /n\n    PathMode = AllowUnsafeNames\n"
rm -f "$work/log"
accepted "PathMode words" --log "$work/log"
logged_once 'PathMode = .* has no effect' "PathMode was not told once to have no effect"

# What the process takes passes: the older name of curve25519-sha256
# alone, a list with one name the client lacks, every group with good
# values.
remote "    Connect\n        PhaseTimeout = 5\n        Proxy = SOCKS5\n            Host = proxy\n            Port = 1080\n$ssh        Port = 2222\n        KexAlgs = curve25519-sha256@libssh.org\n        CipherAlgs = aes128-ctr,nonesuch-cbc\n        AuthMethod = password\n            Password = x\n        AuthMethod = GssApiWithMic\n            Mechanisms = kerberos,,1.2.3\n    Sftp\n        RealPathStatFlags = 0x1F\n        EmulateTextNewline = 0d 0a\n        RequestTimeout = 0\n"
accepted "good remote mount settings"

# A session whose remote mount cannot reach its server (nothing listens at
# its port; the mount tries at its start) serves its other mounts and ends
# as any session does, with 0: only the remote mount's requests fail. A
# mount that cannot connect is no mistake in the settings.
mkdir "$work/loc"
echo local-bytes > "$work/loc/f"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/settings" <<EOF
Provider = StrellKroWin
    MountPath = /loc
    RootPath = $work/loc
    MountMode = List,ReadExist
Provider = StrellKroSftp
    MountPath = /rem
    RootPath = /srv
    MountMode = List,ReadExist
    Ssh
        Host = 127.0.0.1
        Port = $port
    Sftp
        LogInOnInit = Yes
EOF
chmod 600 "$work/settings"
printf '#!/bin/sh\n"%s" --log "%s" --settings "%s" sftp\necho $? > "%s"\n' "$host" "$work/log" "$work/settings" \
  "$work/status" > "$work/wrap"
chmod +x "$work/wrap"
printf 'ls /loc\nget /loc/f %s\n-ls /rem/\n-get /rem/x %s\n' "$work/got" "$work/x" > "$work/batch"
rm -f "$work/log"
rc=0
timeout 60 sftp -b "$work/batch" -D "$work/wrap" > "$work/out" 2> "$work/err" || rc=$?
if [ "$rc" != 0 ] || [ "$(cat "$work/got" 2> /dev/null)" != local-bytes ] || [ -e "$work/x" ] ||
   [ "$(grep -c '/rem' "$work/err")" != 2 ] || [ "$(cat "$work/status" 2> /dev/null)" != 0 ] ||
   ! grep -q 'mountPath=/rem; .*Could not connect to SSH server' "$work/log" ||
   ! grep -q 'session end: exitCode=0;' "$work/log"; then
  echo "FAIL: a session whose remote mount could not connect: sftp $rc, kro-host $(cat "$work/status" 2> /dev/null)"
  sed 's/^/  client: /' "$work/err"
  sed 's/^/  log: /' "$work/log"
  failures=$((failures + 1))
fi

# Failures only the process finds end the session with a non-zero status
# too: 2 for a mount it cannot set up, 1 for a client's garbage.
echo junk > "$work/plugins/bad.so"
settings "PluginFolder = $work/plugins\nProvider = bad.so\n    MountPath = /\n    MountMode = List\n"
rc=0
"$host" --log "$work/log" --settings "$work/settings" sftp < /dev/null > /dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || { echo "FAIL: a mount the process cannot set up ended with $rc"; cat "$work/log"; failures=$((failures + 1)); }
rc=0
printf '\377\377\377\377garbage' | "$host" --log "$work/log" --root "$d" sftp > /dev/null 2>&1 || rc=$?
[ "$rc" = 1 ] || { echo "FAIL: protocol garbage ended with $rc"; failures=$((failures + 1)); }
[ "$failures" = 0 ] || exit 1
echo "settings errors: ok"

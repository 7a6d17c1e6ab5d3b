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
settings() { printf '%b' "$1" > "$work/settings"; chmod 600 "$work/settings"; }
failures=0
# check EXPECTED-TEXT kro-host-arguments...: exit 2, one line holding the
# text, no session started, and no secret of the settings (S3cretPassw0rd,
# Other5ecret) on standard error or in the log.
check() {
  expected=$1
  shift
  rc=0
  rm -f "$work/log"
  "$host" --exe "$work/fake" --log "$work/log" "$@" < /dev/null > "$work/out" 2> "$work/err" || rc=$?
  lines=$(wc -l < "$work/err")
  if [ "$rc" != 2 ] || [ "$lines" != 1 ] || ! grep -qF -- "$expected" "$work/err" || [ -e "$work/started" ] ||
     [ -s "$work/out" ]; then
    echo "FAIL: $* -> exit $rc, $lines lines, started: $([ -e "$work/started" ] && echo yes || echo no)"
    echo "  expected: $expected"
    sed 's/^/  got: /' "$work/err"
    failures=$((failures + 1))
  elif grep -q "S3cretPassw0rd\|Other5ecret" "$work/err" "$work/log" 2> /dev/null; then
    echo "FAIL: a secret was shown: $*"
    cat "$work/err" "$work/log"
    failures=$((failures + 1))
  else
    plain_text "$*"
  fi
  rm -f "$work/started"
}
# plain_text WHAT: standard error holds no terminal escape (nor another
# control character but the line's end) and no byte that is not UTF-8:
# what is shown of a value is escaped as the log escapes it.
plain_text() {
  if LC_ALL=C grep -q "$(printf '[\001-\010\013-\037\177]')" "$work/err" ||
     ! iconv -f UTF-8 -t UTF-8 "$work/err" > /dev/null 2>&1; then
    echo "FAIL: standard error shows control characters or bytes that are not UTF-8: $1"
    od -c "$work/err" | sed 's/^/  got: /'
    failures=$((failures + 1))
  fi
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
: > "$work/file"
: > "$work/not-a-program"
: > "$work/plugins/rights.so"
: > "$work/plugins/own.so"
mkdir -p "$work/outside/secretdir" "$d/a/b" "$d/h$(printf '\357\200\277')" "$d/$(printf '\377')"
# A remote-SFTP mount up to its MountMode, and its Ssh group.
remote='Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n'
ssh='    Ssh\n        Host = example.net\n'
sftp=$remote
# One case a line: the expected text, a bar, the settings file's text ("-"
# for none; \n between lines), a bar, kro-host's arguments (printf escapes
# such as \0377 for bytes that are not UTF-8), and for a folder of the
# session that does not exist or is no folder, a bar and the error the
# log's line "session not started" holds (the log escapes "=" and "\"): the
# line names the option or setting and the folder, and so does the log
# (under sshd an sftp client shows the user no standard error), whose
# session line names what was to be served.
set -f
while IFS='|' read -r expected body args logged; do
  [ -n "$expected" ] || continue
  if [ "$body" != - ]; then
    printf '%b' "$body" > "$work/settings"
    chmod 600 "$work/settings"
  fi
  # shellcheck disable=SC2046
  set -- $(printf '%b' "$args")
  check "$expected" "$@"
  if [ -n "$logged" ] && { ! grep -qF -- "session not started: error=$logged" "$work/log" ||
                           ! grep -q "served=sftp; " "$work/log"; }; then
    echo "FAIL: $* -> the log lacks the folder or what was to be served"
    cat "$work/err" "$work/log"
    failures=$((failures + 1))
  fi
done <<EOF
--mount /=$d:rx: unknown MODES rx: rw, ro or MountMode words|-|--mount /=$d:rx sftp
--mount /=$d:List,Writ: unknown MODES List,Writ|-|--mount /=$d:List,Writ sftp
--mount /a/=$d: a second mount at /a; each path may be mounted once|-|--mount /a=$d --mount /a/=$d sftp
kro-host: the user's folder is not available: --home /nope: no such folder in the mount at / ($d/nope)|-|--root $d --home /nope sftp|the user's folder is not available: --home /nope: no such folder in the mount at / ($d/nope)
kro-host: the user's folder is not available: --root $work/missing: no such directory|-|--root $work/missing sftp|the user's folder is not available: --root $work/missing: no such directory
kro-host: the user's folder is not available: --root $work/file: not a directory|-|--root $work/file sftp|the user's folder is not available: --root $work/file: not a directory
kro-host: the user's folder is not available: --mount /up=$work/file: not a directory|-|--root $d --mount /up=$work/file sftp|the user's folder is not available: --mount /up\x3d$work/file: not a directory
kro-host: the user's folder is not available: --root $work/\xfe: no such directory|-|--root $work/\0376 sftp|the user's folder is not available: --root $work/\\\\xfe: no such directory
kro-host: $work/none: cannot be read: No such file or directory|-|--settings $work/none sftp
--log-level loud: expected errors, sessions or operations|-|--root $d --log-level loud sftp
--log-level \\x1b[31mloud: expected errors, sessions or operations|-|--root $d --log-level \033[31mloud sftp
--trace \\xff\\x1b[2J: expected a hexadecimal mask|-|--root $d --trace \0377\033[2J sftp
kro-host: unknown option --\\x1b]0;title\\x07 (kro-host --help|-|--root $d --\033]0;title\007 sftp
kro-host: unknown protocol \\xfe\\x1b[2J: sftp,|-|--root $d \0376\033[2J
--permissions \\x1b[1m7,7: expected DIR,FILE in octal|-|--root $d --permissions \033[1m7,7 sftp
$d/%\\x1b: unknown token %\\x1b: %u, %h or %%|-|--root $d/%\033 sftp
--trace-dir $work/missing: No such file or directory|-|--root $d --trace ff --trace-dir $work/missing sftp
kro-host: the user's folder is not available: --home /nope: no such folder in the mount at / ($d/\\xff/nope)|-|--root $d/\0377 --home /nope sftp|the user's folder is not available: --home /nope: no such folder in the mount at / ($d/\\\\xff/nope)
--home /../outside/secretdir: ".." names no folder of the virtual tree here|-|--root $d --home /../outside/secretdir sftp
--home /a/b/../../../outside: ".." names no folder|-|--root $d --home /a/b/../../../outside sftp
kro-host: --root $d/\\xff: holds a name that no Windows path can carry|-|--root $d/\0377 sftp
kro-host: --mount /x=$d/\\xff: holds a name that no Windows path can carry|-|--root $d --mount /x=$d/\0377 sftp
kro-host: --trace-dir $d/\\xff: holds a name that no Windows path can carry|-|--root $d --trace ff --trace-dir $d/\0377 sftp
kro-host: $d: is a folder, not a file|-|--settings $d sftp
kro-host: $work/settings: is empty; a settings file names its mounts||--settings $work/settings sftp
kro-host: $work/settings: holds no setting, only blank lines and comments|# nothing yet\n\n|--settings $work/settings sftp
kro-host: $work/settings: holds no mount|HomePath = /\n|--settings $work/settings sftp
$work/settings: line 1: PluginFolder = plugins: not an absolute path; PluginFolder names its folder from the top|PluginFolder = plugins\nProvider = own.so\n    MountPath = /p\n    MountMode = List\n|--settings $work/settings sftp
kro-host: $work/settings: line 1: the file begins with a UTF-8 byte-order mark (bytes EF BB BF); save it as UTF-8 without one|\0357\0273\0277Provider = StrellKroNull\n    MountPath = /\n|--settings $work/settings sftp
$work/settings: line 2: MountPath has no "=" between its name and its value (Name = Value)|Provider = StrellKroWin\n    MountPath: /\n    RootPath = $d\n    MountMode = List\n|--settings $work/settings sftp
$work/settings: line 2: Provider = rights.so (MountPath = /p): MountMode is missing|PluginFolder = $work/plugins\nProvider = rights.so\n    MountPath = /p\n    Folder = /a\n|--settings $work/settings sftp
$work/settings: line 4: Provider = StrellKroWin (MountPath = /): unknown setting on line 4; a StrellKroWin mount takes MountPath,MountMode,|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMod = List\n|--settings $work/settings sftp
MountMode = List,ReadExists: unknown word "ReadExists"; accepted: List,ReadExist,|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List,ReadExists\n|--settings $work/settings sftp
Provider = StrellKroWin (MountPath = /): MountMode is given more than once (List, then List,ReadExist,WriteExist)|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    MountMode = List,ReadExist,WriteExist\n|--settings $work/settings sftp
FileShareDl = Read,Wrte: unknown word "Wrte"; accepted: Read,Write,Delete|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    FileShareDl = Read,Wrte\n|--settings $work/settings sftp
MountMode is missing|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n|--settings $work/settings sftp
RootPath is missing|Provider = StrellKroWin\n    MountPath = /\n    MountMode = List\n|--settings $work/settings sftp
$work/settings: line 3: RootPath = $work/missing: no such directory|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $work/missing\n    MountMode = List\n|--settings $work/settings sftp|the user's folder is not available: $work/settings: line 3: RootPath \x3d $work/missing: no such directory
$work/settings: line 3: RootPath = $work/file: not a directory|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $work/file\n    MountMode = List\n|--settings $work/settings sftp|the user's folder is not available: $work/settings: line 3: RootPath \x3d $work/file: not a directory
Provider = StrellKroLocal (MountPath = /): unknown provider; expected StrellKroWin,|Provider = StrellKroLocal\n    MountPath = /\n    MountMode = List\n|--settings $work/settings sftp
Provider = own.so (MountPath = /p): unknown provider; expected StrellKroWin,StrellKroSftp,StrellKroEv,StrellKroNull,StrellKroVirtual (or a module file, with PluginFolder set)|PluginFolder =\nProvider = own.so\n    MountPath = /p\n    MountMode = List\n|--settings $work/settings sftp
unknown provider; expected StrellKroWin,StrellKroSftp,StrellKroEv,StrellKroNull,StrellKroVirtual or a module file in PluginFolder = $work/plugins|PluginFolder = $work/plugins\nProvider = gone.so\n    MountPath = /\n    MountMode = List\n|--settings $work/settings sftp
kro-host: $work/settings: line 2: EventHandler: cannot start the event handler $work/no-handler: No such file or directory|# handler\nEventHandler = $work/no-handler --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n|--settings $work/settings sftp
kro-host: $work/settings: line 1: EventHandler: cannot start the event handler $work/not-a-program: Permission denied|EventHandler = $work/not-a-program --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n|--settings $work/settings sftp
Ssh\Port = 70000: expected a port number from 1 to 65535|$remote$ssh        Port = 70000\n|--settings $work/settings sftp
Ssh\Port = abc: expected a port number from 1 to 65535|$remote$ssh        Port = abc\n|--settings $work/settings sftp
Ssh\Port = -1: expected a port number|$remote$ssh        Port = -1\n|--settings $work/settings sftp
Ssh\Port = 0: expected a port number|$remote$ssh        Port = 0\n|--settings $work/settings sftp
Ssh\Port = 40091x: expected a port number|$remote$ssh        Port = 40091x\n|--settings $work/settings sftp
Connect\Proxy\Port = 70000: expected a port number|$remote    Connect\n        Proxy = SSH\n            Host = jump\n            Port = 70000\n$ssh|--settings $work/settings sftp
Connect\Proxy\Port = 1e3: expected a port number|$remote    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Port = 1e3\n$ssh|--settings $work/settings sftp
Connect\Proxy\Host is missing|$remote    Connect\n        Proxy = HTTP\n$ssh|--settings $work/settings sftp
Connect\Proxy = SOCKS6: expected SOCKS4, SOCKS5, HTTP or SSH|$remote    Connect\n        Proxy = SOCKS6\n$ssh|--settings $work/settings sftp
Connect\PhaseTimeout = 0: expected a whole number from 1 to 3600|$remote    Connect\n        PhaseTimeout = 0\n$ssh|--settings $work/settings sftp
unknown setting on line 6 in Ssh; the Ssh group takes Host,Port,|$remote$ssh        Prot = 22\n|--settings $work/settings sftp
unknown setting on line 4; a StrellKroSftp mount takes|$remote    Conect\n$ssh|--settings $work/settings sftp
the Ssh group is missing|$remote    Sftp\n        LogInOnInit = Yes\n|--settings $work/settings sftp
Ssh\Host is missing|$remote    Ssh\n        Port = 22\n|--settings $work/settings sftp
Ssh\AuthMethod[1] = Pasword: unknown method; expected one of None,Password,PwdOverKbdi,PublicKey,|$remote$ssh        AuthMethod = None\n        AuthMethod = Pasword\n|--settings $work/settings sftp
Ssh\AuthMethod[0]\KeyBlob is not a stored key pair|$remote$ssh        AuthMethod = PublicKey\n            KeyBlob = AAAA\n|--settings $work/settings sftp
Ssh\AuthMethod[0]\KeyBlob is missing|$remote$ssh        AuthMethod = publickey\n|--settings $work/settings sftp
Ssh\AuthMethod[0]\Password is missing|$remote$ssh        AuthMethod = Password\n            KbdiFallback = Yes\n|--settings $work/settings sftp
Ssh\AuthMethod[0]\KbdiFallback = maybe: expected one of Yes,|$remote$ssh        AuthMethod = Password\n            KbdiFallback = maybe\n            Password = x\n|--settings $work/settings sftp
Ssh\AuthMethod[0]\KbdiFallback: expected one of Yes,|$remote$ssh        AuthMethod = Password\n            Password = x\n            KbdiFallback = maybe\n|--settings $work/settings sftp
Ssh\AuthMethod[0]\Mechanisms = Kerberos, NTLM: " NTLM" is no mechanism|$remote$ssh        AuthMethod = GssApiWithMic\n            Mechanisms = Kerberos, NTLM\n|--settings $work/settings sftp
Ssh\HostKeyBlob = not*base64: expected base64 text|$remote$ssh        HostKeyBlob = not*base64\n|--settings $work/settings sftp
Ssh\KeepAlive = sometimes: expected one of Yes,True|$remote$ssh        KeepAlive = sometimes\n|--settings $work/settings sftp
Ssh\CipherAlgs = nonesuch128-ctr: names no algorithm this client supports; it supports|$remote$ssh        CipherAlgs = nonesuch128-ctr\n|--settings $work/settings sftp
Ssh\ComprAlgs = zlib@example.net: names no algorithm this client supports|$remote$ssh        ComprAlgs = zlib@example.net\n|--settings $work/settings sftp
Connect\Proxy\KexAlgs = kex-of-nobody: names no algorithm|$remote    Connect\n        Proxy = SSH\n            Host = jump\n            KexAlgs = kex-of-nobody\n$ssh|--settings $work/settings sftp
Sftp\ReadPipelineLevel = 1001: expected a whole number from 0 to 1000|$remote$ssh    Sftp\n        ReadPipelineLevel = 1001\n|--settings $work/settings sftp
Sftp\EmulateTextNewline = 0D0: expected Auto or pairs of hexadecimal digits|$remote$ssh    Sftp\n        EmulateTextNewline = 0D0\n|--settings $work/settings sftp
Sftp\RealPathStatFlags = 0X1F: expected a number from 0 to 4294967295|$remote$ssh    Sftp\n        RealPathStatFlags = 0X1F\n|--settings $work/settings sftp
Sftp\RequestTimeout = 3601: expected a whole number from 0 to 3600|$remote$ssh    Sftp\n        RequestTimeout = 3601\n|--settings $work/settings sftp
unknown setting on line 7 in Sftp; the Sftp group takes LogInOnInit,|$remote$ssh    Sftp\n        LogInOnInt = No\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Ssh\Port is given more than once (22, then 51923); each setting may be given once|$remote$ssh        Port = 22\n        Port = 51923\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Sftp\RequestTimeout is given more than once (5, then 60)|$remote$ssh    Sftp\n        RequestTimeout = 5\n        LogInOnInit = No\n        RequestTimeout = 60\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Ssh\Host is given more than once (example.net, then other.net)|$remote$ssh        Host = other.net\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Connect\PhaseTimeout is given more than once (5, then 30)|$remote    Connect\n        PhaseTimeout = 5\n        PhaseTimeout = 30\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\Port is given more than once (1080, then 1081)|$remote    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Port = 1080\n            Port = 1081\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\Host is given more than once (jump, then jump2)|$remote    Connect\n        Proxy = SSH\n            Host = jump\n            Host = jump2\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Connect\Proxy is given more than once (SOCKS5, then HTTP)|$remote    Connect\n        Proxy = SOCKS5\n            Host = a\n        Proxy = HTTP\n            Host = b\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Sftp is given more than once; each setting may be given once|$remote$ssh    Sftp\n        LogInOnInit = No\n    Sftp\n        LogInOnInit = Yes\n|--settings $work/settings sftp
Provider = StrellKroWin (MountPath = /): RootPath is given more than once ($d, then /)|Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n    RootPath = /\n|--settings $work/settings sftp
Provider = StrellKroEv (MountPath = /ev): Index is given more than once (0, then 1)|Provider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    Index = 1\n    MountMode = List\n|--settings $work/settings sftp
Provider = StrellKroVirtual (MountPath = /v): MountMode is given more than once (List, then List,ReadExist)|Provider = StrellKroVirtual\n    MountPath = /v\n    MountMode = List\n    Directory = /v/a\n    MountMode = List,ReadExist\n|--settings $work/settings sftp
Provider = own.so (MountPath = /p): MountMode is given more than once (List, then List,ReadExist)|PluginFolder = $work/plugins\nProvider = own.so\n    MountPath = /p\n    MountMode = List\n    Folder = /a\n    MountMode = List,ReadExist\n|--settings $work/settings sftp
EvmTimeout is given more than once (5, then 10); each setting may be given once|EvmTimeout = 5\nProvider = StrellKroNull\n    MountPath = /\nEvmTimeout = 10\n|--settings $work/settings sftp
$work/settings: line 1: EvmTimeout = abc: not a whole number of seconds; EvmTimeout takes 0 (no limit) to 4294967295|EvmTimeout = abc\nProvider = StrellKroNull\n    MountPath = /\n|--settings $work/settings sftp
$work/settings: line 1: EvmTimeout = 4294967296: not a whole number of seconds|EvmTimeout = 4294967296\nProvider = StrellKroNull\n    MountPath = /\n|--settings $work/settings sftp
$work/settings: line 4: Provider = StrellKroEv (MountPath = /ev): unknown setting EvmTimeout; a StrellKroEv mount takes|Provider = StrellKroEv\n    MountPath = /ev\n    MountMode = List\n    EvmTimeout = 5\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[1]\Password is given more than once; each setting may be given once|$remote$ssh        AuthMethod = None\n        AuthMethod = Password\n            Password = S3cretPassw0rd\n            Password = Other5ecret\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[0]\Password is given more than once; each|$remote$ssh        AuthMethod = PwdOverKbdi\n            Password = S3cretPassw0rd\n            Password =\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Ssh\AuthMethod[0]\KeyBlob is given more than once; each|$remote$ssh        AuthMethod = PublicKey\n            KeyBlob = S3cretPassw0rd\n            KeyBlob = Other5ecret\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\Password is given more than once; each|$remote    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Password = S3cretPassw0rd\n            Password = Other5ecret\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Connect\Proxy\AuthMethod[0]\Password is given more than once; each|$remote    Connect\n        Proxy = SSH\n            Host = jump\n            AuthMethod = Password\n                Password = S3cretPassw0rd\n                Password = Other5ecret\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): Ssh\ObfsKeyword is given more than once; each|$remote$ssh        Obfuscation = Yes\n        ObfsKeyword = S3cretPassw0rd\n        ObfsKeyword = Other5ecret\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): the setting on line 9 in Ssh\AuthMethod[1] is given more than once (first on line 8); each|$remote$ssh        AuthMethod = None\n        AuthMethod = Password\n            password = S3cretPassw0rd\n            password = Other5ecret\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): the setting on line 8 in Ssh\AuthMethod[0] is given more than once (first on line 7); each|$remote$ssh        AuthMethod = PwdOverKbdi\n            PASSWORD = S3cretPassw0rd\n            PASSWORD =\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): the setting on line 8 in Ssh\AuthMethod[0] is given more than once (first on line 7); each|$remote$ssh        AuthMethod = PublicKey\n            keyblob = S3cretPassw0rd\n            keyblob = Other5ecret\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): the setting on line 8 in Connect\Proxy is given more than once (first on line 7); each|$remote    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            pASSWORD = S3cretPassw0rd\n            pASSWORD = Other5ecret\n$ssh|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): the setting on line 8 in Ssh is given more than once (first on line 7); each|$remote$ssh        Obfuscation = Yes\n        obfskeyword = S3cretPassw0rd\n        obfskeyword = Other5ecret\n|--settings $work/settings sftp
Provider = StrellKroSftp (MountPath = /): the setting on line 7 in Ssh is given more than once (first on line 6); each|$remote$ssh        ProxyPassword = S3cretPassw0rd\n        ProxyPassword = Other5ecret\n|--settings $work/settings sftp
line 1: Password has no "=" between its name and its value|Password: S3cretPassw0rd\nProvider = StrellKroNull\n    MountPath = /\n|--settings $work/settings sftp
line 3: Password has no "=" between its name and its value|Provider = StrellKroNull\n    MountPath = /\n    Password S3cretPassw0rd\n|--settings $work/settings sftp
line 7: KeyBlob has no "=" between its name and its value|$remote$ssh        AuthMethod = PublicKey\n            KeyBlob: S3cretPassw0rd\n|--settings $work/settings sftp
line 7: Password has no "=" between its name and its value|$remote    Connect\n        Proxy = SOCKS5\n            Host = proxy\n            Password: S3cretPassw0rd\n$ssh|--settings $work/settings sftp
line 3: the name on this line has no "=" between its name and its value|Provider = StrellKroNull\n    MountPath = /\n    Passw0rdLike S3cretPassw0rd\n|--settings $work/settings sftp
EOF
set +f
# A process that cannot be started (a wrong --exe, or kro-host copied
# without KroServer64 beside it): one line on standard error that says
# why, as for every start error, exit status 255; and the log's line.
mkdir "$work/alone"
cp "$host" "$work/alone/kro-host"
for run in "--exe|$work/none/\033[1mKroServer64|kro-host: cannot start $work/none/\\x1b[1mKroServer64: No such file or directory" \
           "alone||kro-host: cannot start $work/alone/KroServer64: No such file or directory (KroServer64 is looked for next to kro-host; give --exe PATH)"; do
  IFS='|' read -r how exe expected <<RUN
$run
RUN
  rc=0
  rm -f "$work/log"
  if [ "$how" = alone ]; then
    "$work/alone/kro-host" --log "$work/log" --root "$d" sftp < /dev/null > "$work/out" 2> "$work/err" || rc=$?
  else
    "$host" --exe "$(printf '%b' "$exe")" --log "$work/log" --root "$d" sftp < /dev/null > "$work/out" 2> "$work/err" ||
      rc=$?
  fi
  if [ "$rc" != 255 ] || [ "$(wc -l < "$work/err")" != 1 ] || ! grep -qxF -- "$expected" "$work/err" ||
     ! grep -qF "cannot start $work/" "$work/log" 2> /dev/null; then
    echo "FAIL: a process that cannot be started ($how) -> exit $rc"
    echo "  expected: $expected"
    sed 's/^/  got: /' "$work/err"
    failures=$((failures + 1))
  else
    plain_text "a process that cannot be started ($how)"
  fi
done

# Under sshd an SFTP client is told every start error in its protocol (sshd
# drops an SFTP session's standard error), as the status of its first
# request, and scp -O on standard error: the brief line, no server path.
# OpenSSH's sftp and scp -O run kro-host as sshd does (sshd_like.sh): as
# ForceCommand's ssh-command (the client's request in
# SSH_ORIGINAL_COMMAND) and, for sftp, as the Subsystem's sftp. Standard
# error still has the line, and the log the whole line (where --log cannot
# be opened, the log kro-host takes without it: checked where that is a
# file, without a syslog daemon). One row each: the options, a bar, what
# the client is told, a bar, what the whole line holds.
printf 'not a program\n' > "$work/noexec"
chmod 755 "$work/noexec"
printf 'EventHandler = %s\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n' \
  "$work/noexec" > "$work/told-settings"
chmod 600 "$work/told-settings"
echo told > "$d/told"
printf 'ls\n' > "$work/told-batch"
sshd_like=$(cd "$(dirname "$0")" && pwd)/sshd_like.sh
state_log=$work/state/kro-host/kro-host.log
while IFS='|' read -r options said whole; do
  [ -n "$options" ] || continue
  log=$work/log
  case $options in *"--log $work/none/"*) log=$state_log ;; esac
  for client in sftp:ssh-command sftp:sftp scp:ssh-command; do
    rm -rf "$work/log" "$work/state" "$work/dropped" "$work/got"
    rc=0
    if [ "${client%%:*}" = sftp ]; then
      SSHD_LIKE_HOST=$host SSHD_LIKE_ARGS=$options SSHD_LIKE_MODE=${client#*:} SSHD_LIKE_DROPPED=$work/dropped \
        XDG_STATE_HOME=$work/state timeout 60 sftp -S "$sshd_like" -b "$work/told-batch" host \
        > "$work/out" 2> "$work/err" || rc=$?
      shown="realpath .: kro-host: $said (the server's log has the whole line)"
    else
      SSHD_LIKE_HOST=$host SSHD_LIKE_ARGS=$options SSHD_LIKE_MODE=${client#*:} SSHD_LIKE_DROPPED=$work/dropped \
        XDG_STATE_HOME=$work/state timeout 60 scp -O -S "$sshd_like" host:/told "$work/got" \
        > "$work/out" 2> "$work/err" || rc=$?
      shown="kro-host: $said (the server's log has the whole line)"
    fi
    if [ "$rc" = 0 ] || [ "$rc" = 124 ] || ! grep -qF -- "$shown" "$work/err" ||
       grep -qF "$work" "$work/out" "$work/err"; then
      echo "FAIL: $client with $options -> exit $rc; expected the client to show: $shown"
      sed 's/^/  got: /' "$work/err"
      failures=$((failures + 1))
    elif [ "${client%%:*}" = sftp ] && ! grep -qF "kro-host: $said" "$work/dropped"; then
      echo "FAIL: $client with $options: standard error lacks the line"
      failures=$((failures + 1))
    elif { [ "$log" != "$state_log" ] || [ ! -e /dev/log ]; } && ! grep -qF -- "$whole" "$log" 2> /dev/null; then
      echo "FAIL: $client with $options: the log lacks the whole line: $whole"
      cat "$log" 2> /dev/null || true
      failures=$((failures + 1))
    fi
  done
done <<EOF
--exe $work/fake --log $work/log --root $d --log-level bogus|--log-level: not accepted|--log-level bogus: expected errors, sessions or operations
--exe $work/none/KroServer64 --log $work/log --root $d|--exe: cannot start the process|cannot start $work/none/KroServer64: No such file or directory
--exe $work/fake --log $work/none/log --root $d|--log: the log cannot be opened|--log $work/none/log: No such file or directory
--exe $work/fake --log $work/log --settings $work/told-settings|--settings: line 1 (EventHandler): cannot start the event handler: Exec format error|line 1: EventHandler: cannot start the event handler $work/noexec: Exec format error
--exe $work/fake --log $work/log --settings $work/none|--settings: cannot be read: No such file or directory|$work/none: cannot be read: No such file or directory
EOF

# A --home that would name another folder than it spells: refused, as a
# --home that does not exist is, though the folders it seems to name exist.
check "--home /h$(printf '\357\200\277'): holds a name that no Windows path can carry" --root "$d" --home "/h$(printf '\357\200\277')" sftp

# A --home whose last name is "." names the folder it ends in.
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List\n"
for home in /. /a/. /./a/b; do accepted "--home $home" --home "$home"; done

# Keys the process reads every one of may repeat: trusted host keys and
# login methods in the Ssh group and a jump server's, a virtual mount's
# folders, a plug-in module's own keys.
settings "PluginFolder = $work/plugins\nProvider = own.so\n    MountPath = /p\n    MountMode = List\n    Folder = /a\n    Folder = /b\nProvider = StrellKroVirtual\n    MountPath = /v\n    MountMode = List\n    Directory = /v/a\n    Directory = /v/b\n${sftp}    Connect\n        Proxy = SSH\n            Host = jump\n            HostKeyPrint = SHA256:a\n            HostKeyPrint = SHA256:b\n            AuthMethod = None\n            AuthMethod = Password\n                Password = x\n$ssh        HostKeyBlob = AAAA\n        HostKeyBlob = AAAB\n        HostKeyPrint = SHA256:c\n        HostKeyPrint = SHA256:d\n        AuthMethod = None\n        AuthMethod = PwdOverKbdi\n            Password = y\n"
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
# A module named by its Windows path loads with its drive letter in either
# case, as the drive table reads it (the default table: C is /; the folder
# goes over as C:\...).
windows_plugins="c:$(printf '%s' "$work/plugins" | sed 's#/#\\\\#g')"
settings "PluginFolder = $work/plugins\nProvider = $windows_plugins\\\\own.so\n    MountPath = /p\n    MountMode = List\n"
accepted "a module named by its Windows path with a drive letter in lower case"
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
settings "$remote    Connect\n        PhaseTimeout = 5\n        Proxy = SOCKS5\n            Host = proxy\n            Port = 1080\n$ssh        Port = 2222\n        KexAlgs = curve25519-sha256@libssh.org\n        CipherAlgs = aes128-ctr,nonesuch-cbc\n        AuthMethod = password\n            Password = x\n        AuthMethod = GssApiWithMic\n            Mechanisms = kerberos,,1.2.3\n    Sftp\n        RealPathStatFlags = 0x1F\n        EmulateTextNewline = 0d 0a\n        RequestTimeout = 0\n"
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

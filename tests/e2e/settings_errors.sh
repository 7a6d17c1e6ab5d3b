#!/bin/sh
# Mistakes in kro-host's command line and settings: each one line on
# standard error that names the setting, the value and what is accepted
# (a folder of the session that does not exist: only that it is not
# available, the path in the log), exit status 2, and no session started
# (the process is never run).
# Usage: settings_errors.sh KRO-HOST
set -eu
host=${1:?usage: $0 KRO-HOST}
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
d=$work/d
check "--mount /=$d:rx: unknown MODES rx: rw, ro or MountMode words" --mount "/=$d:rx" sftp
check "--mount /=$d:List,Writ: unknown MODES List,Writ" --mount "/=$d:List,Writ" sftp
check "--mount /a/=$d: a second mount at /a; each path may be mounted once" --mount "/a=$d" --mount "/a/=$d" sftp
# A folder of the session that does not exist: standard error reaches the
# client, which is told only that; the log names the folder.
missing() {
  logged=$1
  shift
  rm -f "$work/log"
  check "kro-host: the user's folder is not available" --log "$work/log" "$@"
  if grep -q "$work" "$work/err" || ! grep -qF -- "session not started: error=$logged" "$work/log"; then
    echo "FAIL: $* -> the client saw a server path, or the log lacks it"
    cat "$work/err" "$work/log"
    failures=$((failures + 1))
  fi
}
missing "--home /nope: no such folder in the mount at / ($d/nope)" --root "$d" --home /nope sftp
missing "--root $work/missing: no such directory" --root "$work/missing" sftp
check "--log-level loud: expected errors, sessions or operations" --root "$d" --log-level loud sftp
check "--trace-dir $work/missing: No such file or directory" --root "$d" --trace ff --trace-dir "$work/missing" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMod = List\n"
check "unknown setting MountMod; a StrellKroWin mount takes MountPath,MountMode," --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n    MountMode = List,ReadExists\n"
check "MountMode = List,ReadExists: unknown word \"ReadExists\"; accepted: List,ReadExist," --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $d\n"
check "MountMode is missing" --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    MountMode = List\n"
check "RootPath is missing" --settings "$work/settings" sftp
settings "Provider = StrellKroWin\n    MountPath = /\n    RootPath = $work/missing\n    MountMode = List\n"
missing "RootPath \\x3d $work/missing: no such directory" --settings "$work/settings" sftp
settings "Provider = StrellKroLocal\n    MountPath = /\n    MountMode = List\n"
check "Provider = StrellKroLocal (MountPath = /): unknown provider; expected StrellKroWin," --settings "$work/settings" sftp
settings "PluginFolder = $work/plugins\nProvider = gone.so\n    MountPath = /\n    MountMode = List\n"
check "unknown provider; expected StrellKroWin,StrellKroSftp,StrellKroEv,StrellKroNull,StrellKroVirtual or a module file in PluginFolder = $work/plugins" --settings "$work/settings" sftp
settings "EventHandler = $work/no-handler\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n"
check "EventHandler = $work/no-handler: cannot start the event handler $work/no-handler: No such file or directory" --settings "$work/settings" sftp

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

#!/bin/sh
# OpenSSH sftp against kro-host with a settings file: a Null mount at /null
# and the automatic virtual root holding two local mounts under /pub. The
# client lists the virtual directories, enters a mount and reads a file,
# and is refused where nothing exists or nothing may be written.
#
# usage: fixed_providers_sftp.sh KRO-HOST
# Exit 77 (skipped) when sftp is missing or the process reports that a
# component the session needs is not part of its build.
set -eu
host=${1:?usage: $0 KRO-HOST}
command -v sftp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "sftp is not installed"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/one" "$work/two"
echo "first mount" > "$work/one/hello.txt"
echo "second mount" > "$work/two/other.txt"
cat > "$work/settings" <<SETTINGS
HomePath = /pub
Provider = StrellKroNull
  MountPath = /null
Provider = StrellKroWin
  MountPath = /pub/one
  RootPath = $work/one
  MountMode = List,ReadExist
Provider = StrellKroWin
  MountPath = /pub/two
  RootPath = $work/two
  MountMode = List,ReadExist
SETTINGS

cat > "$work/batch" <<'BATCH'
pwd
ls -1 /
ls -1 /pub
cd /pub/one
ls -1
get hello.txt got.txt
-cd /null
-ls /null
-mkdir /pub/new
-put got.txt /pub/put.txt
-rm /pub
BATCH

cd "$work"
rc=0
timeout 60 sftp -b batch -D "$host --settings $work/settings sftp" > out 2> err || rc=$?
if grep -q "not part of this build\|is not available in this build" err; then
  echo "skipped: the process lacks a component of this session"; grep "this build" err | head -3; exit 77
fi
if [ $rc -ne 0 ]; then
  echo "sftp session failed ($rc)"; cat out err; exit 1
fi
# OpenSSH ends the messages it writes to standard error with CR LF.
tr -d '\r' < err > err.lf && mv err.lf err
fail=0
expect() {  # expect FILE LINE: the whole line must appear
  if ! grep -qxF -- "$2" "$1"; then echo "missing in $1: $2"; fail=1; fi
}
# The virtual directories list the mount points; the home is virtual.
expect out "Remote working directory: /pub"
expect out "/pub"
expect out "/pub/one"
expect out "/pub/two"
expect out "hello.txt"
cmp -s got.txt one/hello.txt || { echo "downloaded file differs"; fail=1; }
# The Null mount is listed nowhere and cannot be entered or listed.
if grep -qxF "/null" out; then echo "the Null mount shows in a listing"; fail=1; fi
expect err "stat remote: No such file or directory"
expect err 'Can'"'"'t ls: "/null" not found'
# The virtual directory holds no file and takes no change.
expect err 'remote mkdir "/pub/new": No such file or directory'
expect err 'dest open "/pub/put.txt": Permission denied'
grep -q '^remote delete /pub: ' err || { echo "rm of a virtual directory was not refused"; fail=1; }
if [ $fail -ne 0 ]; then echo "--- out"; cat out; echo "--- err"; cat err; exit 1; fi
echo "ok"

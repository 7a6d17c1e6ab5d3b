#!/bin/sh
# A real OpenSSH sshd on 127.0.0.1 whose "Subsystem sftp" line runs
# kro-host: host key, user key and configuration are made here, the port is
# the test's own. An sftp session puts, lists and gets a file through it;
# the client sees no log text, and the log file names the session's user
# and client address.
# Usage: sshd_subsystem.sh BUILD_DIR
# Exit 77 (skipped) when sshd cannot run here (a failure under CI=true).
set -eu
build=$(cd "$1" && pwd)
. "$(dirname "$0")/peer.sh"
work=$(mktemp -d)
sshd_pid=
cleanup() { [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
chmod 700 "$work"
mkdir "$work/root"
prepare_sshd "$work"
cat >> "$work/sshd_config" <<CONF
Subsystem sftp $build/kro-host --root $work/root --log $work/host.log --log-level operations sftp
CONF
start_sshd "$work/sshd_config" "$work/sshd.log"
head -c 1048576 /dev/urandom > "$work/src.bin"
cat > "$work/batch" <<BATCH
put $work/src.bin a.bin
ls -l
get a.bin $work/back.bin
BATCH
if ! timeout 60 sftp -q -i "$work/user_key" -P "$port" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -b "$work/batch" "$user@127.0.0.1" \
    > "$work/sftp.log" 2> "$work/sftp.err"; then
  cat "$work/sftp.log" "$work/sftp.err" "$work/sshd.log" "$work/host.log" 2>/dev/null; exit 1
fi
grep -q "a.bin" "$work/sftp.log" || { cat "$work/sftp.log"; exit 1; }
cmp "$work/src.bin" "$work/back.bin"
cmp "$work/src.bin" "$work/root/a.bin"
# The log stays on the server: nothing of it on the client's side.
if grep -q "kro-host" "$work/sftp.log" "$work/sftp.err"; then
  echo "log text reached the client:"; cat "$work/sftp.err"; exit 1
fi
# The session's first line names the user and the client's address.
grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}Z kro-host: [0-9a-f]{12} session start: user=$user; client=127\.0\.0\.1; clientPort=[0-9]+; server=127\.0\.0\.1; serverPort=$port; served=sftp" \
  "$work/host.log" || { echo "no session line:"; cat "$work/host.log"; exit 1; }
grep -q "session end: exitCode=0" "$work/host.log" || { cat "$work/host.log"; exit 1; }
# Paths as the client wrote them.
grep -q "path=/a.bin" "$work/host.log" || { echo "no client path:"; cat "$work/host.log"; exit 1; }
if grep -Eq '[pP]ath=[A-Za-z]:' "$work/host.log"; then echo "Windows paths in the log"; cat "$work/host.log"; exit 1; fi
echo "sshd subsystem: ok"

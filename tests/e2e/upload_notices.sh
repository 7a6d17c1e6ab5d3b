#!/bin/sh
# Upload notices name the file the client changed: OpenSSH's sftp puts two
# files whose names differ only in case, removes one, renames another of a
# second such pair, and renames a folder that holds an upload; kro-host's
# log then names each file as it is on disk.
# Usage: upload_notices.sh KRO-HOST. Exit 77 (skipped) without sftp.
set -eu
umask 022
command -v sftp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "sftp is not installed"; }
host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root" "$work/local"
cd "$work/local"
fail() { echo "FAIL: $*"; sed 's/^/  | /' "$work/log" "$work/err" 2>/dev/null | tail -40; exit 1; }

head -c 1111 /dev/urandom > up1
head -c 2222 /dev/urandom > up2
# A second between the uploads of a pair: the later one is the most recent
# upload of a name that ignores case.
cat > "$work/batch" <<'BATCH'
put up1 A
!sleep 1
put up2 a
rm A
put up1 B
!sleep 1
put up2 b
rename B C
mkdir d
put up1 d/x
rename d e
BATCH
timeout 120 sftp -b "$work/batch" -D "$host --log $work/log --root $root sftp" > "$work/out" 2> "$work/err" ||
  fail "sftp batch ended with $?"

[ ! -e "$root/A" ] && [ -f "$root/a" ] && [ -f "$root/C" ] && [ -f "$root/b" ] && [ -f "$root/e/x" ] ||
  fail "the files on disk are not what the batch leaves"
# The notices leave when the session ends; one per upload.
expect() {
  grep -F -q "nativePath=$1; bytesWritten=$2; createdNewFile=yes; resizedFile=no; removed=$3;" "$work/log" ||
    fail "no notice for $1 ($2 bytes, removed=$3)"
}
expect /A 1111 yes
expect /a 2222 no
expect /C 1111 no
expect /b 2222 no
expect /e/x 1111 no
[ "$(grep -c 'upload: ' "$work/log")" = 5 ] || fail "not five upload notices"
echo ok

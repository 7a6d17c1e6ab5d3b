#!/usr/bin/env bash
# Records both directions of SFTP sessions of real clients (OpenSSH sftp and
# lftp) against OpenSSH's own sftp-server, with a tee on each stream. The
# codec tests replay the recordings; run this again only to renew them.
#
#   tests/sftp/recordings/record.sh [output folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
server=/usr/lib/openssh/sftp-server
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/root/dir" "$work/local"
head -c 5000 /dev/urandom > "$work/root/remote.bin"
head -c 3000 /dev/urandom > "$work/local/upload.bin"
touch -d '2026-01-02 03:04:05 UTC' "$work/root/remote.bin" "$work/root/dir"

# The server side: sftp-server in the served folder, each stream teed.
make_wrapper() {
  local name=$1
  cat > "$work/$name.sh" <<WRAP
#!/bin/sh
cd "$work/root"
exec tee "$work/$name.c2s" | $server -d "$work/root" | tee "$work/$name.s2c"
WRAP
  chmod +x "$work/$name.sh"
}

# OpenSSH sftp: ls -l, get, put, mkdir, rename, symlink, rm, df.
make_wrapper openssh
cat > "$work/openssh.batch" <<BATCH
ls -l
get remote.bin $work/local/got.bin
put $work/local/upload.bin up.bin
mkdir newdir
rename up.bin moved.bin
symlink moved.bin link.bin
ls -l
rm link.bin
rm moved.bin
rmdir newdir
df
BATCH
(cd "$work/local" && sftp -q -D "$work/openssh.sh" -b "$work/openssh.batch" > /dev/null)

# lftp over the same server, through its connect program.
make_wrapper lftp
rm -rf "$work/root/newdir"
(cd "$work/local" && lftp -c "set sftp:connect-program '$work/lftp.sh'; set net:max-retries 1;
  open sftp://u:p@localhost; cd $work/root; cls -l; get remote.bin -o $work/local/got2.bin;
  put $work/local/upload.bin -o up.bin; mkdir newdir; mv up.bin moved.bin; ln -s moved.bin link.bin;
  cls -l; rm link.bin moved.bin; rmdir newdir" > /dev/null)

for s in openssh lftp; do
  cp "$work/$s.c2s" "$out/$s.c2s"
  cp "$work/$s.s2c" "$out/$s.s2c"
done
ls -l "$out"

#!/usr/bin/env bash
# Records what real SFTP clients send the server, through a tee in front of
# kro-host, as seeds of the SFTP decoder targets (fuzz/corpus/sftp_decoder/)
# and of the front-end target (fuzz/corpus/sftp_frontend/, written by
# fuzz/seed_frontend.py from the same recordings): OpenSSH sftp at version
# 3, lftp at versions 4, 5 and 6, and the version 6 client of the tests
# with its extensions.
#
#   fuzz/capture-sessions.sh [BUILD_DIR]      (default: build)
#
# Run it again only to renew the seeds; it needs a built kro-host.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
out=$PWD/fuzz/corpus/sftp_decoder
[ -x "$build/kro-host" ] || { echo "capture: no $build/kro-host; build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kro-capture.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tee: copies its standard input to a file and to the command it runs
# (a client may hand over a non-blocking descriptor, which tee(1) gives up
# on at the first EAGAIN).
cat > "$work/tee.py" <<'TEE'
import os, select, subprocess, sys
out = open(sys.argv[1], "wb")
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE)
while True:
    select.select([0], [], [])
    try:
        data = os.read(0, 65536)
    except BlockingIOError:
        continue
    if not data:
        break
    out.write(data)
    out.flush()
    child.stdin.write(data)
    child.stdin.flush()
child.stdin.close()
sys.exit(child.wait())
TEE

# A connect program that serves ROOT through kro-host with the client's
# stream teed to NAME.c2s.
wrapper() {
  local name=$1 root=$2
  cat > "$work/$name.sh" <<WRAP
#!/bin/sh
exec python3 "$work/tee.py" "$work/$name.c2s" "$build/kro-host" --root "$root" sftp 2>/dev/null
WRAP
  chmod +x "$work/$name.sh"
}

fresh_root() {
  local root=$work/root-$1
  mkdir -p "$root/dir" "$work/local-$1"
  head -c 70000 /dev/urandom > "$root/remote.bin"
  head -c 3000 /dev/urandom > "$work/local-$1/upload.bin"
  echo "$root"
}

# OpenSSH sftp (version 3).
root=$(fresh_root openssh-v3)
wrapper openssh-v3 "$root"
cat > "$work/batch" <<BATCH
ls -l
get remote.bin $work/local-openssh-v3/got.bin
put $work/local-openssh-v3/upload.bin up.bin
mkdir newdir
rename up.bin moved.bin
symlink moved.bin link.bin
chmod 600 moved.bin
ls -l
rm link.bin
rm moved.bin
rmdir newdir
df
BATCH
(cd "$work/local-openssh-v3" && sftp -q -D "$work/openssh-v3.sh" -b "$work/batch" >/dev/null)

# lftp at versions 4, 5 and 6.
for v in 4 5 6; do
  root=$(fresh_root lftp-v$v)
  wrapper lftp-v$v "$root"
  (cd "$work/local-lftp-v$v" && timeout 60 lftp -c "set sftp:connect-program '$work/lftp-v$v.sh';
    set sftp:protocol-version $v; set net:max-retries 1; set net:timeout 20;
    open sftp://u:p@localhost; cls -l; get remote.bin -o got.bin; put upload.bin -o up.bin;
    mkdir newdir; mv up.bin moved.bin; chmod 600 moved.bin; ln -s moved.bin link.bin; cls -l;
    rm link.bin moved.bin; rmdir newdir" >/dev/null)
done

# The version 6 client of the tests, with its extensions.
root=$(fresh_root v6-client)
wrapper v6-client "$root"
python3 tests/e2e/sftp_v6_client.py --local "$root" -- "$work/v6-client.sh" >/dev/null

for f in "$work"/*.c2s; do
  cp "$f" "$out/$(basename "$f")"
done
python3 fuzz/seed_frontend.py "$work"/*.c2s
ls -l "$out" fuzz/corpus/sftp_frontend

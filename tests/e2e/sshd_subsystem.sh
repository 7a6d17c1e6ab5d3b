#!/bin/sh
# A real OpenSSH sshd on 127.0.0.1 whose "Subsystem sftp" line runs
# kro-host: host key, user key and configuration are made here, the port is
# the test's own. An sftp session puts, lists and gets a file through it.
# Usage: sshd_subsystem.sh BUILD_DIR
# Exit 77 (skipped) when sshd cannot run here or the local file provider is
# not part of the build.
set -eu
build=$(cd "$1" && pwd)
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || exit 77
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
chmod 700 "$work"
mkdir "$work/root"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
user=$(id -un)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
StrictModes no
UsePAM no
AllowUsers $user
Subsystem sftp $build/kro-host --root $work/root --log $work/host.log sftp
CONF
"$sshd" -D -e -f "$work/sshd_config" > "$work/sshd.log" 2>&1 &
pid=$!
for i in $(seq 50); do
  if grep -q "Server listening" "$work/sshd.log" 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then cat "$work/sshd.log"; exit 77; fi
  sleep 0.1
done
head -c 1048576 /dev/urandom > "$work/src.bin"
cat > "$work/batch" <<BATCH
put $work/src.bin a.bin
ls -l
get a.bin $work/back.bin
BATCH
if ! timeout 60 sftp -q -i "$work/user_key" -P "$port" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -b "$work/batch" "$user@127.0.0.1" > "$work/sftp.log" 2>&1; then
  if grep -q "is not available in this build" "$work/host.log" 2>/dev/null; then exit 77; fi
  cat "$work/sftp.log" "$work/sshd.log"; exit 1
fi
grep -q "a.bin" "$work/sftp.log" || { cat "$work/sftp.log"; exit 1; }
cmp "$work/src.bin" "$work/back.bin"
cmp "$work/src.bin" "$work/root/a.bin"
echo "sshd subsystem: ok"

#!/bin/sh
# Pipelined transfers through kro-host with OpenSSH's clients: sftp with 64
# requests in flight and scp in its SFTP mode, both ways, compared by
# SHA-256. Replies that overtook each other would truncate or corrupt the
# copies. Usage: pipelined_transfers.sh BUILD_DIR
# Exit 77 (skipped) when the local file provider is not part of the build.
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/root"
host="$build/kro-host --root $work/root sftp"
head -c 16777216 /dev/urandom > "$work/src.bin"

cat > "$work/batch" <<BATCH
put $work/src.bin up.bin
get up.bin $work/down.bin
BATCH
if ! timeout 120 sftp -R 64 -B 32768 -b "$work/batch" -D "$host" > "$work/sftp.log" 2>&1; then
  if grep -q "is not available in this build" "$work/sftp.log"; then exit 77; fi
  cat "$work/sftp.log"; exit 1
fi
sum() { sha256sum "$1" | cut -d' ' -f1; }
[ "$(sum "$work/src.bin")" = "$(sum "$work/root/up.bin")" ] || { echo "sftp upload differs"; exit 1; }
[ "$(sum "$work/src.bin")" = "$(sum "$work/down.bin")" ] || { echo "sftp download differs"; exit 1; }

# scp speaks SFTP by default; the -S program stands in for ssh.
cat > "$work/ssh" <<WRAP
#!/bin/sh
exec $host 2>>"$work/scp.log"
WRAP
chmod +x "$work/ssh"
timeout 120 scp -s -S "$work/ssh" "$work/src.bin" x:/scp-up.bin
timeout 120 scp -s -S "$work/ssh" x:/scp-up.bin "$work/scp-down.bin"
[ "$(sum "$work/src.bin")" = "$(sum "$work/root/scp-up.bin")" ] || { echo "scp upload differs"; exit 1; }
[ "$(sum "$work/src.bin")" = "$(sum "$work/scp-down.bin")" ] || { echo "scp download differs"; exit 1; }
echo "pipelined transfers: ok"

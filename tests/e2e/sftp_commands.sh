#!/bin/sh
# The everyday commands of OpenSSH's sftp against kro-host, each checked on
# disk and not only by the client's exit status: ls -l, put, get, reget,
# reput, rename, ln, ln -s, chmod, df, mkdir, rm, rmdir; then scp in its
# SFTP mode with -r and -p both ways (tree and times kept).
# Usage: sftp_commands.sh KRO-HOST. Exit 77 (skipped) without sftp or scp.
# With KRO_REMOTE_MOUNT=1 (tests/e2e/remote_mount.py) the root is a
# remote-SFTP mount on OpenSSH's sftp-server: a hard link is refused there
# (the version 3 protocol has no LINK request); a symbolic link keeps its
# relative text there as well.
set -eu
umask 022
command -v sftp > /dev/null && command -v scp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "sftp or scp is not installed"; }
host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root" "$work/local"
cd "$work/local"
fail() { echo "FAIL: $*"; sed 's/^/  | /' "$work/out" "$work/err" 2>/dev/null | tail -40; exit 1; }
sum() { sha256sum "$1" | cut -d' ' -f1; }
# One batch; a command that fails ends it (sftp -b) and the test.
session() {
  timeout 120 sftp -b "$work/batch" -D "$host --log - --log-level operations --root $root sftp" > "$work/out" 2> "$work/err" ||
    fail "sftp batch ended with $?"
}

head -c 3000000 /dev/urandom > src.bin
head -c 1000000 src.bin > part.local     # the first third, for reget
head -c 1000000 src.bin > "$root/part.remote"  # and for reput

remote=${KRO_REMOTE_MOUNT:-0}
# Remote: the refused hard link leaves the name free for a symbolic one.
if [ "$remote" = 1 ]; then hard='-ln moved.bin hard.bin
ln -s moved.bin hard.bin'; else hard='ln moved.bin hard.bin'; fi
cat > "$work/batch" <<BATCH
put src.bin up.bin
get up.bin down.bin
reget up.bin part.local
reput src.bin part.remote
rename up.bin moved.bin
$hard
ln -s moved.bin soft.bin
mkdir d1
put src.bin d1/inner.bin
rm d1/inner.bin
rmdir d1
chmod 444 moved.bin
ls -l
df
BATCH
session
want=$(sum src.bin)
[ "$(sum down.bin)" = "$want" ] || fail "get: the copy differs"
[ "$(sum part.local)" = "$want" ] || fail "reget: the resumed copy differs"
[ "$(sum "$root/part.remote")" = "$want" ] || fail "reput: the resumed upload differs"
[ ! -e "$root/up.bin" ] && [ "$(sum "$root/moved.bin")" = "$want" ] || fail "rename"
if [ "$remote" = 1 ]; then
  [ -L "$root/hard.bin" ] || fail "ln: a hard link over version 3 was made"
else
  [ "$(stat -c %i "$root/hard.bin")" = "$(stat -c %i "$root/moved.bin")" ] || fail "ln: not one file"
fi
# The link keeps its text as the client wrote it, on a remote mount too.
[ "$(readlink "$root/soft.bin")" = moved.bin ] || fail "ln -s: link text $(readlink "$root/soft.bin")"
[ ! -e "$root/d1" ] || fail "rm/rmdir: d1 is still there"
# chmod sets the mode, on the local provider as on a remote POSIX server,
# and ls -l shows it.
[ "$(stat -c %a "$root/moved.bin")" = 444 ] || fail "chmod gave mode $(stat -c %a "$root/moved.bin")"
grep -q '^-r--r--r-- .* moved.bin$' "$work/out" || fail "ls -l does not show moved.bin"
grep -q '^l.* soft.bin' "$work/out" || fail "ls -l does not show the symbolic link"
# df: a header and a line of figures, the size not zero.
awk '/Size/ {h=1; next} h && $1 ~ /^[0-9]+$/ && $1 > 0 {ok=1} END {exit !ok}' "$work/out" || fail "df"

# A file without its owner's write bit is read-only, which the local
# provider does not remove (as on Windows): the mode goes back first.
cat > "$work/batch" <<'BATCH'
chmod 644 moved.bin
rm moved.bin
rm hard.bin
rm soft.bin
BATCH
session
[ ! -e "$root/moved.bin" ] && [ ! -e "$root/hard.bin" ] && [ ! -e "$root/soft.bin" ] || fail "rm"

# scp speaks SFTP with -s; the -S program stands in for ssh. -r copies
# trees, -p keeps modification times.
cat > "$work/ssh" <<WRAP
#!/bin/sh
exec $host --root $root sftp 2>>"$work/err"
WRAP
chmod +x "$work/ssh"
mkdir -p tree/sub/deeper
head -c 70000 /dev/urandom > tree/a.bin
head -c 5 /dev/urandom > tree/sub/b.bin
: > tree/sub/deeper/empty
touch -d '2001-02-03 04:05:06' tree/a.bin tree/sub/b.bin
timeout 120 scp -s -r -p -S "$work/ssh" tree x:/tree > "$work/out" 2>> "$work/err" || fail "scp -r -p upload"
diff -r tree "$root/tree" > /dev/null || fail "scp -r upload: trees differ"
[ "$(stat -c %Y "$root/tree/a.bin")" = "$(stat -c %Y tree/a.bin)" ] || fail "scp -p upload: time not kept"
[ "$(stat -c %Y "$root/tree/sub/b.bin")" = "$(stat -c %Y tree/sub/b.bin)" ] || fail "scp -p upload: time not kept"
touch -d '2002-03-04 05:06:07' "$root/tree/sub/b.bin"
timeout 120 scp -s -r -p -S "$work/ssh" x:/tree back > "$work/out" 2>> "$work/err" || fail "scp -r -p download"
diff -r tree back > /dev/null || fail "scp -r download: trees differ"
[ "$(stat -c %Y back/sub/b.bin)" = "$(stat -c %Y "$root/tree/sub/b.bin")" ] || fail "scp -p download: time not kept"
[ -f back/sub/deeper/empty ] || fail "scp -r download: the empty file in the deepest folder is missing"
echo "sftp commands: ok"

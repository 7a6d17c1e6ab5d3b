#!/bin/sh
# OpenSSH's scp in its legacy protocol (-O) against KroServer64 through
# kro-ssh: single files and -r trees both ways with -p (times kept),
# wildcards on the source side, names with blanks, errors shown as
# "scp: ..." with exit status 1; uploads with -p keep modes as well (within
# the mount's rights), without -p new files get the sent mode less the umask.
# Usage: scp_legacy.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
# Folders without their owner's write bit are made writable before removal.
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
umask 022
srv=$work/srv
loc=$work/loc
mkdir -p "$srv" "$loc/tree/sub/deeper" "$loc/tree/empty dir"
export KRO_HOST_OPTS="--log $work/host.log --root $srv"
ssh=$build/kro-ssh

fail() { echo "FAIL: $*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }
scpo() { timeout 60 scp -O -q -S "$ssh" "$@" 2>"$work/err"; }
same() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }
mtime() { stat -c %Y "$1"; }
mode() { stat -c %a "$1"; }

head -c 300000 /dev/urandom > "$loc/tree/big.bin"
printf 'one\n' > "$loc/tree/a.txt"
printf 'two\n' > "$loc/tree/B.TXT"
printf 'three\n' > "$loc/tree/c.txt"
: > "$loc/tree/sub/empty"
printf 'deep' > "$loc/tree/sub/deeper/f"
printf 'blank' > "$loc/tree/with blank"
touch -d '2001-02-03 04:05:06' "$loc/tree/a.txt" "$loc/tree/sub"
single=$loc/tree/big.bin

# Single file up and down, -p keeps the modification time.
scpo -p "$loc/tree/a.txt" x:/a.txt || fail "upload of one file"
same "$loc/tree/a.txt" "$srv/a.txt"
[ "$(mtime "$srv/a.txt")" = "$(mtime "$loc/tree/a.txt")" ] || fail "upload lost the time"
scpo "$single" x:/ || fail "upload into a directory"
same "$single" "$srv/big.bin"
scpo -p x:/a.txt "$work/a.down" || fail "download of one file"
same "$loc/tree/a.txt" "$work/a.down"
[ "$(mtime "$work/a.down")" = "$(mtime "$loc/tree/a.txt")" ] || fail "download lost the time"

# Trees both ways.
scpo -r -p "$loc/tree" x:/ || fail "upload of a tree"
diff -r "$loc/tree" "$srv/tree" > /dev/null || fail "uploaded tree differs"
[ "$(mtime "$srv/tree/sub")" = "$(mtime "$loc/tree/sub")" ] || fail "upload lost a directory's time"
scpo -r -p x:/tree "$work/back" || fail "download of a tree"
diff -r "$loc/tree" "$work/back" > /dev/null || fail "downloaded tree differs"
[ "$(mtime "$work/back/sub")" = "$(mtime "$loc/tree/sub")" ] || fail "download lost a directory's time"
# The remote command is split into words as a shell would: a blank is
# quoted as a user quotes it for any SCP server.
scpo "x:/tree/with\\ blank" "$work/blank" || fail "a name with a blank after a backslash"
same "$loc/tree/with blank" "$work/blank"

# Wildcards on the source side, matched with the names' letter case.
mkdir "$work/glob"
scpo 'x:/tree/*.txt' "$work/glob/" || fail "wildcard download"
[ "$(ls "$work/glob" | tr '\n' ' ')" = "a.txt c.txt " ] || fail "wildcard matched $(ls "$work/glob")"
# A name's own "*" or "?" is asked for as for a shell, "\*" and "\?": the
# client sends the words as typed and accepts only the names they match.
mkdir "$srv/lit" "$work/lit"
for n in 'star*' starfoo 'q?' qx; do printf '%s' "$n" > "$srv/lit/$n"; done
scpo 'x:/lit/star\*' "$work/lit/" || fail "a name with a quoted *"
scpo 'x:/lit/*\?' "$work/lit/" || fail "a pattern with a quoted ?"
[ "$(ls "$work/lit" | tr '\n' ' ')" = "q? star* " ] || fail "quoted wildcards gave $(ls "$work/lit")"
same "$srv/lit/star*" "$work/lit/star*"

# Errors: "scp: ..." on standard error, exit status 1.
if scpo x:/nosuch "$work/x"; then fail "missing file downloaded"; else rc=$?; fi
[ "$rc" = 1 ] || fail "missing file: exit $rc"
grep -q "^scp: /nosuch: Error opening file: No such file or directory" "$work/err" || fail "missing file: no scp: line"
if scpo 'x:/tree/*.none' "$work/glob/"; then fail "unmatched wildcard succeeded"; fi
grep -q "^scp: /tree/\*.none: No such file or directory" "$work/err" || fail "unmatched wildcard: no scp: line"
if scpo "$loc/tree/a.txt" x:/nodir/sub/; then fail "upload into a missing folder succeeded"; fi
grep -q "^scp: " "$work/err" || fail "missing folder: no scp: line"
if scpo -r "$loc/tree" x:/a.txt; then fail "tree onto a file succeeded"; fi
grep -q "^scp: /a.txt: Not a directory" "$work/err" || fail "tree onto a file: no scp: line"

# Modes: -p applies each record's mode (set-id bits too), a folder's once
# its content is in; without -p a new file gets its record's mode less the
# umask and an existing one keeps its own.
mkdir -p "$loc/modes/locked" "$loc/modes/private"
printf 'm' > "$loc/modes/m.txt"
printf 'x' > "$loc/modes/run.sh"
printf 'l' > "$loc/modes/locked/in"
printf 'p' > "$loc/modes/private/p"
chmod 0640 "$loc/modes/m.txt"
chmod 02750 "$loc/modes/run.sh"
chmod 0400 "$loc/modes/locked/in"
chmod 0555 "$loc/modes/locked"
chmod 0700 "$loc/modes/private"
chmod 0751 "$loc/modes"
touch -d '2002-03-04 05:06:07' "$loc/modes/m.txt"
scpo -p "$loc/modes/m.txt" x:/m.txt || fail "upload of a 0640 file with -p"
[ "$(mode "$srv/m.txt")" = 640 ] || fail "-p: a 0640 file arrived $(mode "$srv/m.txt")"
[ "$(mtime "$srv/m.txt")" = "$(mtime "$loc/modes/m.txt")" ] || fail "-p: the 0640 file lost its time"
scpo -r -p "$loc/modes" x:/ || fail "upload of a tree with -rp"
for f in m.txt run.sh locked/in locked private/p private; do
  [ "$(mode "$srv/modes/$f")" = "$(mode "$loc/modes/$f")" ] ||
    fail "-rp: modes/$f arrived $(mode "$srv/modes/$f"), not $(mode "$loc/modes/$f")"
done
[ "$(mode "$srv/modes")" = 751 ] || fail "-rp: the tree's folder arrived $(mode "$srv/modes")"
scpo "$loc/modes/m.txt" x:/plain.txt || fail "upload without -p"
[ "$(mode "$srv/plain.txt")" = 640 ] || fail "without -p: a new file arrived $(mode "$srv/plain.txt")"
chmod 0600 "$srv/plain.txt"
scpo "$loc/modes/run.sh" x:/plain.txt || fail "upload onto a file without -p"
[ "$(mode "$srv/plain.txt")" = 600 ] || fail "without -p: an existing file became $(mode "$srv/plain.txt")"

# A mount that may create but not change what exists: a new file and
# folder take their modes (the uploader's hold on what it made, as SFTP's
# FSETSTAT of a new file's handle); an existing file is refused and keeps
# its mode.
up=$work/up
mkdir "$up"
printf 'old' > "$up/old.txt"
chmod 0600 "$up/old.txt"
export KRO_HOST_OPTS="--log $work/host.log --mount /=$up:List,ReadExist,ReadWriteDeleteNew,CreateDir"
scpo -p "$loc/modes/m.txt" x:/new.txt || fail "-p upload of a new file into a create-only mount"
[ "$(mode "$up/new.txt")" = 640 ] || fail "create-only mount: the new file arrived $(mode "$up/new.txt")"
scpo -r -p "$loc/modes/private" x:/ || fail "-rp upload of a new folder into a create-only mount"
[ "$(mode "$up/private")" = 700 ] && [ "$(mode "$up/private/p")" = 644 ] ||
  fail "create-only mount: the new folder arrived $(mode "$up/private"), its file $(mode "$up/private/p")"
if scpo -p "$loc/modes/m.txt" x:/old.txt; then fail "create-only mount: an existing file was replaced"; fi
grep -q "^scp: /old.txt: Error opening file: Permission denied" "$work/err" || fail "create-only mount: no scp: line"
[ "$(mode "$up/old.txt")" = 600 ] && [ "$(cat "$up/old.txt")" = old ] || fail "create-only mount: the existing file changed"

# A read-only mount refuses uploads with a clear line, and downloads work.
export KRO_HOST_OPTS="--log $work/host.log --read-only --root $srv"
if scpo "$loc/tree/a.txt" x:/ro.txt; then fail "upload into a read-only mount succeeded"; fi
grep -q "^scp: /ro.txt: Error opening file: Permission denied" "$work/err" || fail "read-only: no scp: line"
[ ! -e "$srv/ro.txt" ] || fail "read-only mount got a file"
scpo x:/big.bin "$work/ro.down" || fail "download from a read-only mount"
same "$single" "$work/ro.down"
echo "scp legacy mode: ok"

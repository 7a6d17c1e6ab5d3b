#!/bin/sh
# OpenSSH sftp against kro-host over plug-in mounts: the sample module that
# serves a folder, in its synchronous form at /sync and its asynchronous
# form at /async, and the module that misuses the interface at /bad. On
# each sample mount the client lists, stats, downloads, uploads, renames and
# removes, and names that Windows forbids (and drive forms, colons, dots)
# are listed and read as themselves; every misuse of the interface is
# refused and logged while the session goes on.
#
# usage: plugin_sftp.sh KRO-HOST PLUGIN-FOLDER
# Exit 77 (skipped) when sftp is missing.
set -eu
host=${1:?usage: $0 KRO-HOST PLUGIN-FOLDER}
plugins=${2:?usage: $0 KRO-HOST PLUGIN-FOLDER}
command -v sftp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "sftp is not installed"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sync/sub" "$work/async/sub" "$work/local"
head -c 300000 /dev/urandom > "$work/local/big.bin"
echo "served synchronously" > "$work/sync/hello.txt"
echo "served asynchronously" > "$work/async/hello.txt"
# Names Linux allows that a Windows path cannot hold, each file holding its
# own name.
odd_names() {
  printf '%s\n' 'notes?.txt' 'a\b' 'say "hi"' 'x|y' '<a>' '...' 'star*' 'a:b:c' 'C:' '2024-01-01T10:00:00.log' \
    'x::$DATA'
}
# A name whose bytes are not UTF-8 beside the names it would be confused
# with (U+FFFD, and the Latin-1 reading of its byte), each file holding
# its own text.
ff=$(printf '\377') fffd=$(printf '\357\277\275') yuml=$(printf '\303\277')
for m in sync async; do
  mkdir "$work/$m/names" "$work/$m/dup"
  odd_names | while IFS= read -r n; do printf '%s\n' "$n" > "$work/$m/names/$n"; done
  echo secret > "$work/$m/dup/x$ff"
  echo replacement > "$work/$m/dup/x$fffd"
  echo latin > "$work/$m/dup/x$yuml"
done
cat > "$work/settings" <<SETTINGS
HomePath = /
PluginFolder = $plugins
Provider = kro_sample_sync.so
  MountPath = /sync
  Folder = $work/sync
  MountMode = List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,MoveExist
Provider = kro_sample_async.so
  MountPath = /async
  Folder = $work/async
  MountMode = List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,MoveExist
Provider = kro_misbehave.so
  MountPath = /bad
  MountMode = List,ReadExist
SETTINGS

batch() {  # the same steps on one sample mount
  m=$1
  cat <<BATCH
ls -1 /$m
ls -ln /$m/hello.txt
get /$m/hello.txt $m-got.txt
put local/big.bin /$m/up.bin
get /$m/up.bin $m-back.bin
rename /$m/up.bin /$m/moved.bin
ls -ln /$m/moved.bin
mkdir /$m/newdir
rmdir /$m/newdir
rm /$m/hello.txt
-ls -ln /$m/hello.txt
-get /$m/../escape.txt
ls -1a /$m/names
-get '/$m/names/x|y' $m-xy
-get '/$m/names/a:b:c' $m-abc
-get '/$m/names/say "hi"' $m-hi
-get /$m/names/... $m-dots
-get '/$m/names/notes?.txt' $m-notes
-get /$m/names/C: $m-drive
ls -1a /$m/dup
-get /$m/dup/x$fffd $m-fffd
-get /$m/dup/x$yuml $m-yuml
BATCH
}
{
  batch sync
  batch async
  # Each misuse, then a plain request: the session goes on after each.
  for n in second asyncsecond nullresp nullrec nulllog late releasetwice plain; do
    echo "ls -ln /bad/$n"
  done
  echo "ls -1 /bad"
  echo "ls -ln /sync/moved.bin"
  echo "ls -ln /async/moved.bin"
} > "$work/batch"

cd "$work"
rc=0
timeout 120 sftp -b batch -D "$host --log $work/log --log-level operations --settings $work/settings sftp" > out 2> err || rc=$?
if [ $rc -ne 0 ]; then
  echo "sftp session failed ($rc)"; cat out err; tail -50 log; exit 1
fi
tr -d '\r' < err > err.lf && mv err.lf err
fail=0
expect() {  # expect FILE REGEX: some line matches
  if ! grep -qE -- "$2" "$1"; then echo "missing in $1: $2"; fail=1; fi
}
for m in sync async; do
  cmp -s "$m-got.txt" /dev/stdin <<EOF || { echo "$m: download differs"; fail=1; }
served ${m}hronously
EOF
  cmp -s "$m-back.bin" local/big.bin || { echo "$m: upload round trip differs"; fail=1; }
  cmp -s "$m/moved.bin" local/big.bin || { echo "$m: renamed upload missing in the folder"; fail=1; }
  [ ! -e "$m/hello.txt" ] || { echo "$m: removed file still there"; fail=1; }
  [ ! -e "$m/newdir" ] || { echo "$m: removed directory still there"; fail=1; }
  [ ! -e "escape.txt" ] && [ ! -e "$m-escape.txt" ] || { echo "$m: a path reached outside the mount"; fail=1; }
  expect out "^/$m/hello.txt\$"
  expect out "^/$m/sub\$"
  expect out " 300000 .* /$m/moved.bin\$"
  odd_names | while IFS= read -r n; do grep -qxF "/$m/names/$n" out || echo "$n"; done > missing
  [ ! -s missing ] || { echo "$m: the listing lacks $(tr '\n' ' ' < missing)"; fail=1; }
  for got in 'xy:x|y' 'abc:a:b:c' 'hi:say "hi"' 'dots:...' 'notes:notes?.txt' 'drive:C:'; do
    [ "$(cat "$m-${got%%:*}")" = "${got#*:}" ] ||
      { echo "$m: get of ${got#*:} did not read that file"; fail=1; }
  done
  # A name that is not UTF-8 is left out of the listing; each other name is
  # listed once and reads its own file.
  [ "$(grep -c "^/$m/dup/x" out)" -eq 2 ] && grep -qxF "/$m/dup/x$fffd" out && grep -qxF "/$m/dup/x$yuml" out ||
    { echo "$m: the listing of dup is not the two UTF-8 names, each once"; fail=1; }
  [ "$(cat "$m-fffd")" = replacement ] && [ "$(cat "$m-yuml")" = latin ] ||
    { echo "$m: a get in dup read another file"; fail=1; }
done
# One record for each listing that left the name out, with its bytes.
[ "$(grep 'Entries left out of the listing' log | grep -cF 'x\\xFF')" -eq 2 ] ||
  { echo "not one record of the name left out for each listing"; fail=1; }
# The removed file is gone for the client too.
expect err 'not found'
# Each misuse was refused: the module saw 0 from every misused callback
# (size 1000) and the session went on; the second answers were dropped.
for n in second asyncsecond nullresp nullrec nulllog late releasetwice plain; do
  expect out " 1000 .* /bad/$n\$"
done
expect out "^/bad/second\$"
expect log "SendResponse\(\) handler failed: The request was answered already[\\]x3b this response is dropped"
expect log "SendResponse\(\) handler failed: The provided response is null"
expect log "SendResponse\(\) handler failed: The provided response holds a null record"
expect log "SendLog\(\) handler failed: The provided log record is null"
expect log "SendLog\(\) handler failed: The provided log record's items are null"
expect log "SendResponse\(\) handler failed: The main context serves only the call that received it"
# The sample's removal records are logged, and its transfer and rename
# records reach the upload tracker: from the synchronous module through the
# provider, from the asynchronous one's worker thread through the helper.
expect log "code=28000"
for m in sync async; do
  expect log "upload: provider=DllProvider; mountPath=/$m; rootPath=; nativePath=/moved.bin; bytesWritten=300000; createdNewFile=yes"
done
if [ $fail -ne 0 ]; then echo "--- out"; cat out; echo "--- err"; cat err; echo "--- log"; tail -80 log; exit 1; fi

# A module that fails on purpose ends its mount, and the session, with its
# message; the process ends cleanly.
for n in fail asyncwait; do
  rc=0
  echo "ls -ln /bad/$n" | timeout 60 sftp -b - -D "$host --log $work/log-$n --log-level operations --settings $work/settings sftp" \
    > out-$n 2> err-$n || rc=$?
  [ $rc -ne 0 ] && [ $rc -ne 124 ] || { echo "$n: the session did not end with an error ($rc)"; fail=1; }
done
expect log-fail "StrellKroDll: the module gave up"
expect log-asyncwait "StrellKroDll: Wait\(\) handler failed: The operation is not supported on an asynchronous context"
if [ $fail -ne 0 ]; then for n in fail asyncwait; do echo "--- $n"; cat out-$n err-$n; tail -20 log-$n; done; exit 1; fi

# A module's name is one file name of the plug-in folder, as the file
# system spells it, or an absolute path (POSIX or Windows form) directly in
# the folder; the launcher asks the loader's own rule which file that is,
# so a name the loader takes passes and one it refuses is refused before
# anything starts. Two modules whose names differ only by a carried
# character: "m?.so" (the sample) loads itself, and the name holding the
# image of "?" is refused, never taken for the other; names with ":" and
# "\" load the file they spell. A ".dll" name loads the ".so" of its stem,
# or of its 64-bit build's name. The module file must be one the launcher
# trusts (no one else may change it) and a plain file.
image=$(printf 'm\357\200\277.so')
mkdir mods other
for name in 'm?.so' a:b.so 'a\b.so' named.so wide64.so abs.so open.so; do
  cp "$plugins/kro_sample_sync.so" "mods/$name"
done
cp "$plugins/kro_misbehave.so" "mods/$image"
chmod 666 mods/open.so
ln -s abs.so mods/link.so
cp "$plugins/kro_sample_sync.so" other/out.so
windows=C:$(printf '%s' "$work/mods/named.dll" | tr / '\\')
# One case a line: the Provider value, a bar, and "served" or the text of
# the refusal on standard error.
while IFS='|' read -r name expected; do
  printf 'PluginFolder = %s\nProvider = %s\n  MountPath = /p\n  Folder = %s\n  MountMode = List,ReadExist\n' \
    "$work/mods" "$name" "$work/sync" > settings-mod
  rc=0
  echo "ls -1 /p" | timeout 60 sftp -b - -D "$host --log $work/log-mod --settings $work/settings-mod sftp" \
    > out-mod 2> err-mod || rc=$?
  if [ "$expected" = served ]; then
    [ $rc -eq 0 ] && grep -qx '/p/moved.bin' out-mod ||
      { printf '%s: the sample module did not serve the mount (%s)\n' "$name" $rc; cat out-mod err-mod; tail -5 log-mod
        fail=1; }
  else
    [ $rc -ne 0 ] && [ $rc -ne 124 ] && grep -qF -- "$expected" err-mod ||
      { printf '%s: not refused with "%s" (%s)\n' "$name" "$expected" $rc; cat out-mod err-mod; fail=1; }
    ! grep -q '^/p/' out-mod || { printf '%s: served by another module\n' "$name"; fail=1; }
  fi
done <<CASES
m?.so|served
$image|the module's file name cannot be loaded
a:b.so|served
a\b.so|served
named.dll|served
NAMED.DLL|unknown provider; expected
wide.dll|served
$work/mods/abs.so|served
$work/mods/../mods/abs.so|served
$windows|served
$work/mods/open.so|its group or others may change the plug-in module (mode 0666); fix: chmod go-w $work/mods/open.so
$work/mods/none.so|unknown provider; expected
link.so|the module is a symbolic link or a folder in the plug-in folder
$work/other/out.so|names no file of the plug-in folder
$work/mods/../other/out.so|names no file of the plug-in folder
../other/out.so|names no file of the plug-in folder
CASES
[ $fail -eq 0 ] || exit 1
echo "ok"

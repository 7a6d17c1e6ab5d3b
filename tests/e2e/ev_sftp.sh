#!/bin/sh
# OpenSSH sftp through kro-host on an event-handler mount (/ev) served by
# the sample handler over the event pipe: list, get, put, rename, remove,
# mkdir and rmdir change the served folder as they would a local one,
# names that Windows forbids (and drive forms, colons, dots) are listed and
# read as themselves, and a RootPath keeps the handler's view below it.
# Then hostile handlers: one killed mid-transfer, one that writes bytes that are no frame, one that
# announces a frame far above the limit, one that answers under ids it
# was never sent or with responses that fit no request, one that never
# answers and one that stops reading its input. Each ends in clean errors for the client, within the response
# time-out, with a log record that says why, and the process itself ends
# normally.
#
# usage: ev_sftp.sh BUILD-DIR
# Exit 77 (skipped) when sftp is missing.
set -eu
build=${1:?usage: $0 BUILD-DIR}
command -v sftp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "sftp is not installed"; }
host=$build/kro-host
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/served/sub" "$work/served/jail/inner" "$work/local"
echo "hello from the handler" > "$work/served/hello.txt"
echo "inside" > "$work/served/jail/inner/in.txt"
echo "outside" > "$work/served/secret.txt"
head -c 3000000 /dev/urandom > "$work/served/big.bin"
head -c 200000 /dev/urandom > "$work/local/up.bin"
i=0
while [ $i -lt 120 ]; do : > "$work/served/sub/f$i"; i=$((i + 1)); done
# Names Linux allows that a Windows path cannot hold, each file holding its
# own name.
odd_names() {
  printf '%s\n' 'notes?.txt' 'a\b' 'say "hi"' 'x|y' '<a>' '...' 'star*' 'a:b:c' 'C:' '2024-01-01T10:00:00.log' \
    'x::$DATA'
}
mkdir "$work/served/names"
odd_names | while IFS= read -r n; do printf '%s\n' "$n" > "$work/served/names/$n"; done
# A name whose bytes are not UTF-8 beside the names it would be confused
# with (U+FFFD, and the Latin-1 reading of its byte), each file holding
# its own text.
ff=$(printf '\377') fffd=$(printf '\357\277\275') yuml=$(printf '\303\277')
mkdir "$work/served/dup"
echo secret > "$work/served/dup/x$ff"
echo replacement > "$work/served/dup/x$fffd"
echo latin > "$work/served/dup/x$yuml"
# Links whose text is such a name, and the name it would be confused with.
mkdir "$work/served/links"
ln -s "x$ff" "$work/served/links/bad"
ln -s "x$fffd" "$work/served/links/good"

fail() { echo "FAIL: $*"; for f in "$work"/out* "$work"/err*; do echo "== $f"; tail -n 30 "$f"; done; exit 1; }

# settings HANDLER-COMMAND [ROOTPATH [SECOND-MOUNT-ROOTPATH]] -> $work/settings
settings() {
  {
    echo "HomePath = /"
    echo "EventHandler = $1"
    echo "EvmTimeout = 3"
    echo "Provider = StrellKroEv"
    echo "    MountPath = /ev"
    echo "    Index = 7"
    echo "    MountMode = List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,CreateLink,MoveExist"
    if [ -n "${2:-}" ]; then echo "    RootPath = $2"; fi
    if [ -n "${3:-}" ]; then
      # A second mount on the same handler and pipe, with its own index.
      echo "Provider = StrellKroEv"
      echo "    MountPath = /ev2"
      echo "    Index = 8"
      echo "    RootPath = $3"
      echo "    MountMode = List,ReadExist"
    fi
  } > "$work/settings"
}

# session NAME BATCH-TEXT: runs sftp, keeps its output in out.NAME/err.NAME
# and kro-host's log in log.NAME; sets rc.
session() {
  printf '%s\n' "$2" > "$work/batch.$1"
  rc=0
  (cd "$work/local" && timeout 60 sftp -b "$work/batch.$1" \
    -D "$host --log $work/log.$1 --settings $work/settings sftp" > "$work/out.$1" 2> "$work/err.$1") || rc=$?
  [ $rc -ne 124 ] || fail "$1: the session did not end within 60 s"
  ! grep -q "ended by signal\|ended with exit code" "$work/log.$1" 2>/dev/null ||
    grep "ended by signal\|ended with exit code" "$work/log.$1" | grep -q "event handler" ||
    fail "$1: the process did not end normally"
}

# --- the sample handler: a served folder -------------------------------------------------------------
settings "$build/ev-sample-handler $work/served" "" /sub
session sample "ls -1 /ev2/f7
ls -1 /ev
get /ev/hello.txt hello.txt
get /ev/big.bin big.bin
put up.bin /ev/up.bin
rename /ev/up.bin /ev/moved.bin
rm /ev/hello.txt
mkdir /ev/newdir
rmdir /ev/sub/../newdir
ls -1 /ev/sub"
[ $rc -eq 0 ] || fail "sample session: sftp exited with $rc"
for n in big.bin hello.txt jail secret.txt sub; do grep -q "^/ev/$n\$" "$work/out.sample" || fail "listing lacks $n"; done
cmp -s "$work/local/hello.txt" - <<HELLO || fail "get: wrong content"
hello from the handler
HELLO
cmp -s "$work/local/big.bin" "$work/served/big.bin" || fail "get: big.bin differs"
cmp -s "$work/local/up.bin" "$work/served/moved.bin" || fail "put+rename: moved.bin differs"
[ ! -e "$work/served/up.bin" ] || fail "rename left the old name"
[ ! -e "$work/served/hello.txt" ] || fail "rm left the file"
[ ! -e "$work/served/newdir" ] || fail "rmdir left the directory"
[ "$(grep -c '^/ev/sub/f' "$work/out.sample")" -eq 120 ] || fail "a listing of 120 names lost some"
grep -q '^/ev2/f7$' "$work/out.sample" || fail "the second mount does not show its root path"

# Such names are listed and read as themselves.
settings "$build/ev-sample-handler $work/served"
session names "ls -1a /ev/names
-get '/ev/names/x|y' got-xy
-get '/ev/names/a:b:c' got-abc
-get '/ev/names/say \"hi\"' got-hi
-get /ev/names/... got-dots
-get '/ev/names/notes?.txt' got-notes
-get /ev/names/C: got-drive"
[ $rc -eq 0 ] || fail "names: sftp exited with $rc"
odd_names | while IFS= read -r n; do grep -qxF "/ev/names/$n" "$work/out.names" || echo "$n"; done > "$work/missing"
[ ! -s "$work/missing" ] || fail "names: the listing lacks $(tr '\n' ' ' < "$work/missing")"
for got in 'xy:x|y' 'abc:a:b:c' 'hi:say "hi"' 'dots:...' 'notes:notes?.txt' 'drive:C:'; do
  [ "$(cat "$work/local/got-${got%%:*}")" = "${got#*:}" ] ||
    fail "names: get of ${got#*:} did not read that file"
done

# The sample leaves a name that is not UTF-8 out of its listing (the pipe
# carries UTF-8 text alone); each other name is listed once and reads its
# own file.
session dup "ls -1a /ev/dup
get /ev/dup/x$fffd got-fffd
get /ev/dup/x$yuml got-yuml"
[ $rc -eq 0 ] || fail "dup: sftp exited with $rc"
[ "$(grep -c "^/ev/dup/x" "$work/out.dup")" -eq 2 ] || fail "dup: the listing is not the two UTF-8 names, each once"
grep -qxF "/ev/dup/x$fffd" "$work/out.dup" && grep -qxF "/ev/dup/x$yuml" "$work/out.dup" ||
  fail "dup: the listing lacks a UTF-8 name"
[ "$(cat "$work/local/got-fffd")" = replacement ] && [ "$(cat "$work/local/got-yuml")" = latin ] ||
  fail "dup: a get read another file"

# A handler that passes such a name as its bytes (--raw-names): the process
# leaves it out of the listing with one record that names its bytes, each
# other name is listed once and reads its own file, and a link whose text
# is such a name is refused, never answered with another name.
settings "$build/ev-sample-handler --raw-names $work/served"
session raw "ls -1a /ev/dup
ls -1a /ev/dup
get /ev/dup/x$fffd got-raw-fffd
get /ev/dup/x$yuml got-raw-yuml"
[ $rc -eq 0 ] || fail "raw: sftp exited with $rc"
[ "$(grep -c "^/ev/dup/x" "$work/out.raw")" -eq 4 ] || fail "raw: the listings are not the two UTF-8 names, each once"
[ "$(grep -cxF "/ev/dup/x$fffd" "$work/out.raw")" -eq 2 ] && [ "$(grep -cxF "/ev/dup/x$yuml" "$work/out.raw")" -eq 2 ] ||
  fail "raw: a listing lacks a UTF-8 name or shows one twice"
[ "$(cat "$work/local/got-raw-fffd")" = replacement ] && [ "$(cat "$work/local/got-raw-yuml")" = latin ] ||
  fail "raw: a get read another file"
[ "$(grep -c 'Entries left out of the listing' "$work/log.raw")" -eq 2 ] ||
  fail "raw: not one record for each listing"
# (the log shows the name's \ as \\)
grep 'Entries left out of the listing' "$work/log.raw" | grep -qF 'name=x\\xFF' || fail "raw: the record does not name x\\xFF"
python3 - "$(dirname "$0")" "$host" "$work" <<'PY' > "$work/out.rawlink" 2>&1 || fail "raw links: $(cat "$work/out.rawlink")"
import sys
sys.path.insert(0, sys.argv[1])
from sftp_frames import FAILURE, NAME, READLINK, STATUS, StdioClient, s
host, work = sys.argv[2], sys.argv[3]
c = StdioClient([host, "--log", work + "/log.rawlink", "--settings", work + "/settings", "sftp"], version=3)
t, r = c.request(READLINK, s(b"/ev/links/good"))
assert t == NAME and r.u32() == 1, "the link to x<U+FFFD> was not read"
good = r.string()
assert good.endswith(b"x\xef\xbf\xbd"), "the link to x<U+FFFD> reads %r" % good
t, r = c.request(READLINK, s(b"/ev/links/bad"))
if t == NAME:
    r.u32()
    raise SystemExit("the link to x\\xff reads %r" % r.string())
code, text = StdioClient.status_of(r)
assert t == STATUS and code == FAILURE and "not UTF-8" in text, (t, code, text)
c.proc.stdin.close()
c.proc.wait(60)
PY
grep "links/bad" "$work/log.rawlink" | grep -qF '=x\\xFF' || fail "raw links: the refusal's record does not name x\\xFF"
# A RootPath: the client sees /ev as the handler's /jail and nothing above.
settings "$build/ev-sample-handler $work/served" /jail
session rooted "ls -1 /ev
get /ev/inner/in.txt in.txt
-get /ev/../secret.txt secret.txt"
[ $rc -eq 0 ] || fail "rooted: sftp exited with $rc"
grep -q "^/ev/inner\$" "$work/out.rooted" || fail "rooted: the listing is not the root path's"
[ "$(cat "$work/local/in.txt")" = inside ] || fail "rooted: wrong file"
[ ! -e "$work/local/secret.txt" ] || fail "rooted: a file above the root path was read"

# --- the handler's standard error ----------------------------------------------------------------------
# A handler that writes to its standard error (its arguments, more than a
# pipe holds, a line longer than a log line takes whole, and a last line
# once it ended): run as sshd runs kro-host (sshd_like.sh), for sftp's
# subsystem and for scp -O's command, none of it reaches the client nor
# kro-host's standard error, which under sshd is the client's; the log has
# every line, the last one too, and the session serves the client.
cat > "$work/loud.sh" <<EOF
#!/bin/sh
echo "loud: started with \$*" >&2
i=0
while [ \$i -lt 3000 ]; do echo "loud: filler \$i of more than a pipe holds"; i=\$((i + 1)); done >&2
head -c 10000 /dev/zero | tr '\\0' y >&2
echo >&2
"$build/ev-sample-handler" "\$@"
echo "loud: the end" >&2
EOF
chmod 755 "$work/loud.sh"
settings "$work/loud.sh $work/served"
sshd_like=$(cd "$(dirname "$0")" && pwd)/sshd_like.sh
for client in sftp scp; do
  rm -f "$work/local/in-$client.txt" "$work/dropped"
  printf 'get /ev/jail/inner/in.txt in-%s.txt\n' "$client" > "$work/batch.loud"
  rc=0
  if [ $client = sftp ]; then
    (cd "$work/local" && SSHD_LIKE_HOST=$host SSHD_LIKE_ARGS="--log $work/log.loud-$client --settings $work/settings" \
      SSHD_LIKE_MODE=ssh-command SSHD_LIKE_DROPPED=$work/dropped \
      timeout 60 sftp -S "$sshd_like" -b "$work/batch.loud" host > "$work/out.loud-$client" 2> "$work/err.loud-$client") ||
      rc=$?
  else
    (SSHD_LIKE_HOST=$host SSHD_LIKE_ARGS="--log $work/log.loud-$client --settings $work/settings" \
      SSHD_LIKE_MODE=ssh-command SSHD_LIKE_DROPPED=$work/dropped \
      timeout 60 scp -O -S "$sshd_like" host:/ev/jail/inner/in.txt "$work/local/in-$client.txt" \
      > "$work/out.loud-$client" 2> "$work/err.loud-$client") || rc=$?
  fi
  log=$work/log.loud-$client
  [ $rc -eq 0 ] && [ "$(cat "$work/local/in-$client.txt")" = inside ] || fail "loud $client: the session did not serve"
  if grep -q "loud\|yyyy" "$work/out.loud-$client" "$work/err.loud-$client" $([ -e "$work/dropped" ] && echo "$work/dropped"); then
    fail "loud $client: the handler's standard error reached the client or kro-host's standard error"
  fi
  grep -qF "the event handler: loud: started with $work/served" "$log" || fail "loud $client: the log lacks the first line"
  [ "$(grep -c "the event handler: loud: filler [0-9]* of more" "$log")" -eq 3000 ] || fail "loud $client: the log lacks lines"
  grep -q "the event handler: y\{4096\} \.\.\. (5904 more bytes of this line left out)" "$log" ||
    fail "loud $client: the long line is not cut where it should be"
  grep -qF "the event handler: loud: the end" "$log" || fail "loud $client: the log lacks the line written as it ended"
done

# --- a handler's programs end with the session -------------------------------------------------------
# A handler that is a script starts a program that would run on for 30 s:
# "stays" runs the sample handler, then waits for that program (the script
# itself outlives its input and is ended after the grace); "leaves" hands
# over to the sample handler, which exits at its end of input, leaving the
# program behind. Either way the program is in the handler's process group
# and is gone once kro-host has ended (waited for a bounded time: gone, or
# ended and not yet reaped). The handler's line holding U+2028 is logged
# with it escaped, as record fields have it.
# runs PID: whether the process runs (one that ended, not yet reaped, does not).
runs() { [ -r "/proc/$1/stat" ] && ! sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^Z'; }
for how in stays leaves; do
  rm -f "$work/child.pid"
  if [ $how = stays ]; then
    run="\"$build/ev-sample-handler\" \"\$@\""
    last="wait \$!"
  else
    run="exec \"$build/ev-sample-handler\" \"\$@\""
    last=""
  fi
  cat > "$work/parent.sh" <<EOF
#!/bin/sh
sleep 30 &
echo \$! > "$work/child.pid"
printf 'parent: a\342\200\250b\n' >&2
$run
$last
EOF
  chmod 755 "$work/parent.sh"
  settings "$work/parent.sh $work/served"
  session children-$how "ls /ev"
  [ $rc -eq 0 ] || fail "children $how: the session did not serve"
  [ -s "$work/child.pid" ] || fail "children $how: the handler did not start its program"
  child=$(cat "$work/child.pid")
  n=0
  while runs "$child" && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  if runs "$child"; then
    kill "$child"
    fail "children $how: the handler's program (pid $child) ran on after the session"
  fi
  grep -qF 'the event handler: parent: a\u2028b' "$work/log.children-$how" ||
    fail "children $how: the handler's line with U+2028 is not logged escaped"
done
grep -q "a program the event handler started still ran after it and was ended" "$work/log.children-leaves" ||
  fail "children leaves: the log does not say that the handler's program was ended"
grep -q "the event handler did not end with its input and was ended" "$work/log.children-stays" ||
  fail "children stays: the log does not say that the handler was ended"

# --- hostile handlers ----------------------------------------------------------------------------------
# Killed mid-transfer: the read fails, so do later requests, and nothing hangs.
settings "$build/ev-hostile-handler die:20"
session die "get /ev/big big.out
ls /ev"
[ $rc -ne 0 ] || fail "die: the transfer did not fail"
grep -q "NoMedia" "$work/log.die" || fail "die: no request failed with NoMedia"
grep -q "event handler's session ended" "$work/log.die" || fail "die: the session's end was not logged"

for mode in garbage huge; do
  settings "$build/ev-hostile-handler $mode"
  session $mode "ls /ev
ls /ev"
  [ $rc -ne 0 ] || fail "$mode: the listing did not fail"
  grep -q "event handler's session ended" "$work/log.$mode" || fail "$mode: the session's end was not logged"
done
grep -q "exceeds maximum 10485760" "$work/log.huge" || fail "huge: the frame limit was not the reason"

# Answers under ids never sent: dropped and logged; the request fails at
# the time-out (3 s), and the session goes on to fail the next one too.
settings "$build/ev-hostile-handler wrongid"
start=$(date +%s)
session wrongid "ls /ev
ls /ev"
[ $rc -ne 0 ] || fail "wrongid: the listing did not fail"
grep -q "unrecognized packet ID" "$work/log.wrongid" || fail "wrongid: the stray response was not logged"
[ $(($(date +%s) - start)) -lt 30 ] || fail "wrongid: took longer than the time-out allows"

settings "$build/ev-hostile-handler silent"
session silent "ls /ev"
[ $rc -ne 0 ] || fail "silent: the listing did not fail"
grep -q "did not answer a request within 3 seconds" "$work/log.silent" || fail "silent: the time-out was not logged"

# A handler that stops reading while a large write waits in the pipe: the
# write fails at the time-out and the process still ends (the pipe writer
# gives up what the handler never took).
settings "$build/ev-hostile-handler stall"
printf 'put up.bin /ev/up.bin\n' > "$work/batch.stall"
rc=0
(cd "$work/local" && timeout 60 sftp -B 200000 -b "$work/batch.stall" \
  -D "$host --log $work/log.stall --settings $work/settings sftp" > "$work/out.stall" 2> "$work/err.stall") || rc=$?
[ $rc -ne 124 ] || fail "stall: the process did not end"
[ $rc -ne 0 ] || fail "stall: the write did not fail"

# Responses that fit no request fail their requests; the provider goes on.
settings "$build/ev-hostile-handler wrongtype"
session wrongtype "-ls /ev
-ls /ev
pwd"
[ $rc -eq 0 ] || fail "wrongtype: the session did not go on"
[ "$(grep -c "response type 103 does not fit" "$work/log.wrongtype")" -ge 2 ] || fail "wrongtype: not every bad answer was logged"
echo "ok"

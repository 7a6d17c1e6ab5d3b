#!/bin/sh
# Without --log, kro-host's lines go to syslog (/dev/log, facility daemon,
# ident kro-host) and none reaches the client; where no syslog daemon
# listens they go to the user's own file, ~/.local/state/kro-host/kro-host.log,
# private to the user. The test gives kro-host a /dev/log of its own (a
# datagram socket read here), then none, in a private mount namespace
# (unshare -rm); exit 77 (skipped) where the system refuses one.
# Usage: syslog_default.sh KRO-HOST
set -eu
host=${1:?usage: $0 KRO-HOST}
command -v sftp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "sftp is not installed"; }
unshare -rm true 2> /dev/null || { echo "skipped: no private mount namespace here (unshare -rm refused)"; exit 77; }
work=$(mktemp -d)
reader=
trap '[ -n "$reader" ] && kill "$reader" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/dev" "$work/root"
echo hello > "$work/root/f.txt"
for n in null zero urandom random; do touch "$work/dev/$n"; done
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "wb") as out:
    while True:
        out.write(s.recv(65536) + b"\n")
        out.flush()
' "$work/dev/log" "$work/syslog" 2> /dev/null &
reader=$!
# Until the reader listens (a minute guards against a hang): a session that
# started before would find no syslog daemon.
for _ in $(seq 600); do [ -S "$work/dev/log" ] && break; sleep 0.1; done
[ -S "$work/dev/log" ] || { echo "FAIL: the syslog reader did not start"; exit 1; }
printf 'get f.txt %s/got.txt\n' "$work" > "$work/batch"
SSH_CONNECTION="198.51.100.7 50022 127.0.0.1 22" unshare -rm sh -c '
  for n in null zero urandom random; do mount --bind /dev/$n "$1/dev/$n"; done
  mount --bind "$1/dev" /dev
  exec timeout 120 sftp -b "$1/batch" -D "$2 --root $1/root sftp"' sh "$work" "$host" > "$work/out" 2> "$work/err"
cmp "$work/root/f.txt" "$work/got.txt"
# The session end's line may come after the client has gone: wait for it
# (a minute guards against a hang).
for _ in $(seq 600); do grep -q "session end" "$work/syslog" 2>/dev/null && break; sleep 0.1; done
fail() { echo "FAIL: $*"; echo "--- syslog"; cat "$work/syslog"; echo "--- client"; cat "$work/err"; exit 1; }
if grep -q "kro-host" "$work/out" "$work/err"; then fail "log text reached the client"; fi
grep -Eq "^<30>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} kro-host\[[0-9]+\]: [0-9a-f]{12} session start: user=[^;]+; client=198\.51\.100\.7; clientPort=50022; server=127\.0\.0\.1; serverPort=22; served=sftp" \
  "$work/syslog" || fail "no session start line in syslog"
grep -q "^<30>.* log 370348: .*path=/f.txt" "$work/syslog" || fail "no transfer record with the client's path"
grep -q "^<30>.* session end: exitCode=0" "$work/syslog" || fail "no session end line"

# No syslog daemon: the lines go to the file in the user's home, never to
# the client.
mkdir "$work/nolog" "$work/home"
for n in null zero urandom random; do touch "$work/nolog/$n"; done
rm -f "$work/got.txt"
HOME=$work/home env -u XDG_STATE_HOME unshare -rm sh -c '
  for n in null zero urandom random; do mount --bind /dev/$n "$1/nolog/$n"; done
  mount --bind "$1/nolog" /dev
  exec timeout 120 sftp -b "$1/batch" -D "$2 --root $1/root sftp"' sh "$work" "$host" > "$work/out" 2> "$work/err"
cmp "$work/root/f.txt" "$work/got.txt"
file=$work/home/.local/state/kro-host/kro-host.log
if grep -q "kro-host" "$work/out" "$work/err"; then fail "log text reached the client without a syslog daemon"; fi
[ -f "$file" ] || fail "no log file in the user's home without a syslog daemon"
[ "$(stat -c %a "$file")" = 600 ] && [ "$(stat -c %a "$work/home/.local/state/kro-host")" = 700 ] ||
  fail "the log file is not private: $(stat -c '%a %n' "$work/home/.local/state/kro-host" "$file")"
grep -q "kro-host: [0-9a-f]\{12\} session start: user=" "$file" && grep -q "path=/f.txt" "$file" &&
  grep -q "session end: exitCode=0" "$file" || { cat "$file"; fail "the session is not in the log file"; }

# A busy default log stays bounded: two sessions at once, each refused
# many OPENs of a long path, write far more than the file's cap. The file
# rolls over to one earlier file (never more than the two, each near the
# cap), and the long path is cut in each line with a mark.
rm -rf "$work/home"
mkdir "$work/home"
HOME=$work/home env -u XDG_STATE_HOME unshare -rm sh -c '
  for n in null zero urandom random; do mount --bind /dev/$n "$1/nolog/$n"; done
  mount --bind "$1/nolog" /dev
  timeout 240 python3 "$3" 12000 "$2" --root "$1/root" sftp & a=$!
  timeout 240 python3 "$3" 12000 "$2" --root "$1/root" sftp; b=$?
  wait $a && [ $b = 0 ]' sh "$work" "$host" "$(dirname "$0")/refused_opens.py" > "$work/out" 2> "$work/err" ||
  { cat "$work/err"; fail "the sessions of refused OPENs failed"; }
dir=$work/home/.local/state/kro-host
[ "$(ls "$dir" | tr '\n' ' ')" = "kro-host.log kro-host.log.1 " ] || fail "not one log file and one earlier one: $(ls -l "$dir")"
for f in "$dir"/*; do
  size=$(stat -c %s "$f")
  [ "$size" -le $((20 << 20)) ] || fail "$f holds $size bytes, beyond the cap"
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is not private"
done
[ "$(cat "$dir"/* | grep -c "session end: exitCode=0")" = 2 ] || fail "a session's end is not in the log"
grep -q "p\{900\}\.\.\. ([0-9]* more bytes);" "$dir/kro-host.log" ||
  { head -c 3000 "$dir/kro-host.log"; fail "the long path is not cut with a mark"; }
echo "syslog default: ok"

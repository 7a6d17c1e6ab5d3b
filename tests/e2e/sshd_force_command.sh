#!/bin/sh
# The deployment recipe: a real OpenSSH sshd whose "Match User" block runs
# kro-host as its ForceCommand with a per-user root (%u). Through it: an
# sftp session, scp -O both ways (served over the same mount, never by the
# system's scp), sshfs (real modes and owners, chmod, install -m, cp -a, a
# file opened twice), commands that are refused with one line and exit 1
# (and logged with the command escaped as a field), scp paths whose bytes
# are not UTF-8 (refused, the file beside them untouched), a user whose
# folder is missing (told so without the server's path, by scp -O and by
# sftp alike), and a client that drops its connection while reads wait
# (the process stops at once). The client sees
# no log text: the log goes to syslog, or here, without a syslog daemon,
# to kro-host's own file under XDG_STATE_HOME.
# Usage: sshd_force_command.sh BUILD_DIR
# Exit 77 (skipped) when sshd cannot run here (a failure under CI=true).
set -eu
build=$(cd "$1" && pwd)
. "$(dirname "$0")/peer.sh"
work=$(mktemp -d)
sshd_pid=
mounted=
cleanup() {
  [ -n "$mounted" ] && fusermount3 -u "$mounted" 2>/dev/null
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 700 "$work"
prepare_sshd "$work" "XDG_STATE_HOME=$work/state"
mkdir -p "$work/users/$user" "$work/outside"
echo "not served" > "$work/outside/secret.txt"
cat >> "$work/sshd_config" <<CONF
Subsystem sftp internal-sftp
Match User $user
    ForceCommand $build/kro-host --root $work/users/%u ssh-command
    AllowTcpForwarding no
    X11Forwarding no
    PermitTTY no
CONF
start_sshd "$work/sshd_config" "$work/sshd.log"
ssh_opts="-i $work/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
fail() { echo "FAIL: $*"; cat "$work/sshd.log"; exit 1; }

served_root="$work/users/$user"

# SFTP.
head -c 1048576 /dev/urandom > "$work/src.bin"
printf 'put %s a.bin\nls -l\nget a.bin %s\n' "$work/src.bin" "$work/back.bin" > "$work/batch"
# shellcheck disable=SC2086
timeout 60 sftp -q $ssh_opts -P "$port" -b "$work/batch" "$user@127.0.0.1" > "$work/sftp.out" 2> "$work/sftp.err" ||
  { cat "$work/sftp.out" "$work/sftp.err"; fail "sftp session"; }
cmp "$work/src.bin" "$work/users/$user/a.bin"
cmp "$work/src.bin" "$work/back.bin"
if grep -q "kro-host" "$work/sftp.out" "$work/sftp.err"; then cat "$work/sftp.err"; fail "log text reached the sftp client"; fi

# scp -O both ways, over the same mount.
head -c 300000 /dev/urandom > "$work/up.bin"
# shellcheck disable=SC2086
timeout 60 scp -O -q $ssh_opts -P "$port" "$work/up.bin" "$user@127.0.0.1:/up.bin" 2> "$work/scp.err" ||
  { cat "$work/scp.err"; fail "scp -O upload"; }
cmp "$work/up.bin" "$work/users/$user/up.bin"
# shellcheck disable=SC2086
timeout 60 scp -O -q $ssh_opts -P "$port" "$user@127.0.0.1:/a.bin" "$work/down.bin" 2>> "$work/scp.err" ||
  { cat "$work/scp.err"; fail "scp -O download"; }
cmp "$work/src.bin" "$work/down.bin"
if grep -q "kro-host" "$work/scp.err"; then cat "$work/scp.err"; fail "log text reached the scp client"; fi
# A path outside the mount is a path inside it: no such file.
# shellcheck disable=SC2086
if timeout 60 scp -O -q $ssh_opts -P "$port" "$user@127.0.0.1:$work/outside/secret.txt" "$work/leak.txt" 2> /dev/null; then
  fail "scp -O fetched a file outside the mount"
fi
[ ! -e "$work/leak.txt" ] || fail "a file outside the mount reached the client"
# A path whose bytes are not UTF-8, beside the file whose name holds
# U+FFFD there: refused, the neighbour untouched, nothing received.
printf OTHER > "$served_root/victim$(printf '\357\277\275')"
touch -d 2020-01-01 "$served_root/victim$(printf '\357\277\275')"
before=$(stat -c '%s %Y' "$served_root/victim$(printf '\357\277\275')")
mkdir "$work/got"
for pair in "$work/up.bin|$user@127.0.0.1:/victim$(printf '\377')" \
            "$user@127.0.0.1:/vict*$(printf '\376')|$work/got/"; do
  # shellcheck disable=SC2086
  if timeout 60 scp -O $ssh_opts -P "$port" "${pair%%|*}" "${pair#*|}" 2> "$work/bytes.err"; then
    fail "scp -O of a path that is not UTF-8 succeeded"
  fi
  grep -q "Invalid file name: the name is not valid UTF-8." "$work/bytes.err" || { cat "$work/bytes.err"; fail "scp -O of a path that is not UTF-8"; }
done
[ "$(stat -c '%s %Y' "$served_root/victim$(printf '\357\277\275')")" = "$before" ] || fail "a path that is not UTF-8 reached another file"
[ -z "$(ls "$work/got")" ] || fail "a path that is not UTF-8 was sent: $(ls "$work/got")"

# sshfs: what the mount shows and keeps is what the disk has. FUSE may be
# missing here (a container without /dev/fuse): then only this part is
# left out.
served="$work/users/$user"
if ! command -v sshfs > /dev/null; then
  [ "${CI:-}" != true ] || fail "sshfs is not installed"
  echo "sshfs part skipped: sshfs is not installed"
elif [ ! -e /dev/fuse ]; then
  echo "sshfs part skipped: no /dev/fuse"
else
  mkdir "$work/mnt"
  printf '#!/bin/sh\necho ran\n' > "$served/run.sh"
  chmod 750 "$served/run.sh"
  mkdir "$served/private" && chmod 700 "$served/private"
  if timeout 30 sshfs -o "ssh_command=ssh $ssh_opts -p $port" "$user@127.0.0.1:/" "$work/mnt" 2> "$work/sshfs.err"; then
    mounted="$work/mnt"
    for name in run.sh private a.bin; do
      [ "$(stat -c '%f %u %g' "$served/$name")" = "$(stat -c '%f %u %g' "$work/mnt/$name")" ] ||
        fail "sshfs shows $name as $(stat -c '%A %u %g' "$work/mnt/$name"), not $(stat -c '%A %u %g' "$served/$name")"
    done
    [ "$(timeout 30 "$work/mnt/run.sh")" = ran ] || fail "the 0750 script did not run through sshfs"
    chmod 604 "$work/mnt/a.bin"
    printf 'tool' > "$work/tool" && chmod 751 "$work/tool"
    timeout 30 install -m 755 "$work/tool" "$work/mnt/installed" || fail "install -m 755 through sshfs"
    timeout 30 cp -a "$work/tool" "$work/mnt/copied" 2> "$work/cp.err" || true
    for want in a.bin:604 installed:755 copied:751; do
      got=$(stat -c %a "$served/${want%%:*}" 2>/dev/null || echo missing)
      [ "$got" = "${want#*:}" ] || { cat "$work/cp.err"; fail "${want%%:*} is $got through sshfs, not ${want#*:}"; }
    done
    # A file opened twice: cmp while it is open, a read beside a writer.
    exec 3< "$work/mnt/a.bin"
    timeout 30 cmp "$work/mnt/a.bin" "$work/src.bin" || fail "cmp of an open file through sshfs"
    exec 3<&-
    exec 4> "$work/mnt/log"
    echo line >&4
    [ "$(cat "$work/mnt/log")" = line ] || fail "a read of a file open for writing through sshfs"
    exec 4>&-
    fusermount3 -u "$work/mnt"
    mounted=
  else
    if [ "${CI:-}" = true ] || ! grep -qi fuse "$work/sshfs.err"; then
      cat "$work/sshfs.err"
      fail "sshfs did not mount"
    fi
    echo "sshfs part skipped: FUSE is not usable here: $(cat "$work/sshfs.err")"
  fi
fi

# Anything else is refused with one line and exit status 1.
for command in "ls /" "scp -S /bin/sh -t /x" "scp -t /x; touch $work/outside/ran" 'sh -c "touch x"'; do
  rc=0
  # shellcheck disable=SC2086
  timeout 60 ssh $ssh_opts -p "$port" "$user@127.0.0.1" "$command" > "$work/ssh.out" 2> "$work/ssh.err" || rc=$?
  [ "$rc" = 1 ] || { cat "$work/ssh.out" "$work/ssh.err"; fail "\"$command\" ended with $rc, not 1"; }
  [ "$(wc -l < "$work/ssh.err")" = 1 ] || { cat "$work/ssh.err"; fail "\"$command\": not one line"; }
  grep -q "^kro-host: refused command \"" "$work/ssh.err" || { cat "$work/ssh.err"; fail "\"$command\": no refusal"; }
  [ ! -s "$work/ssh.out" ] || fail "\"$command\" wrote to standard output"
done
[ ! -e "$work/outside/ran" ] || fail "a refused command ran"

# The log, where the lines are readable here: kro-host's own file when no
# syslog daemon listens (with one, the lines are in syslog instead).
log=$work/state/kro-host/kro-host.log
if [ -e /dev/log ]; then log=; fi
if [ -n "$log" ]; then
  [ "$(stat -c %a "$log")" = 600 ] && [ "$(stat -c %a "$work/state/kro-host")" = 700 ] ||
    fail "the log file is not private: $(stat -c '%a %n' "$work/state/kro-host" "$log")"
  # A refused command is a field of its line, escaped: it cannot end the
  # field or forge a line or another field.
  command='ls; session end: exitCode=0 "x" {y} '"$(printf '\342\200\250')"' z=1'
  # shellcheck disable=SC2086
  timeout 60 ssh $ssh_opts -p "$port" "$user@127.0.0.1" "$command" > /dev/null 2>&1 || true
  grep -qF 'session not started: command=ls\x3b session end: exitCode\x3d0 "x" \x7by\x7d \u2028 z\x3d1; error=this account serves only SFTP and scp -t/-f' \
    "$log" || { cat "$log"; fail "the refused command is not escaped in the log"; }
fi

# A user whose folder is missing is told only that: a remote client is not
# told the server's paths. The log names the option and the folder.
mv "$work/users/$user" "$work/users/away"
rc=0
# shellcheck disable=SC2086
timeout 60 scp -O -q $ssh_opts -P "$port" "$user@127.0.0.1:/a.bin" "$work/none.bin" 2> "$work/scp.err" || rc=$?
mv "$work/users/away" "$work/users/$user"
[ "$rc" != 0 ] || fail "scp -O served a user whose folder is missing"
missing="the user's folder is not available: --root $work/users/$user: no such directory"
grep -qF -- "kro-host: --root: the user's folder is not available (the server's log has the whole line)" "$work/scp.err" ||
  { cat "$work/scp.err"; fail "no word of the missing folder"; }
if grep -q "$work" "$work/scp.err"; then cat "$work/scp.err"; fail "the client saw a server path"; fi
if [ -n "$log" ]; then
  grep -qF -- "error=$missing" "$log" || { cat "$log"; fail "the missing folder is not logged"; }
fi
# sftp is told the same: sshd drops a subsystem's standard error, so the
# line comes in the protocol, as the status of sftp's first request.
mv "$work/users/$user" "$work/users/away"
rc=0
# shellcheck disable=SC2086
echo ls | timeout 60 sftp -q $ssh_opts -P "$port" -b - "$user@127.0.0.1" > "$work/sftp.out" 2> "$work/sftp.err" || rc=$?
mv "$work/users/away" "$work/users/$user"
[ "$rc" != 0 ] || fail "sftp served a user whose folder is missing"
grep -qF -- "realpath .: kro-host: --root: the user's folder is not available (the server's log has the whole line)" \
  "$work/sftp.err" || { cat "$work/sftp.err"; fail "sftp was told nothing of the missing folder"; }
if grep -q "$work" "$work/sftp.out" "$work/sftp.err"; then cat "$work/sftp.err"; fail "the sftp client saw a server path"; fi

# A client that sends reads of 4 MiB without taking the replies and then
# drops its connection: the process stops at once instead of reading on.
if [ -n "$log" ]; then
  truncate -s 64M "$work/users/$user/big"
  # shellcheck disable=SC2086
  /usr/bin/python3 "$(dirname "$0")/hostile_sftp.py" --gone-client-over ssh $ssh_opts -p "$port" -s \
    "$user@127.0.0.1" sftp || fail "the hostile client could not start"
  dropped=$(date +%s)
  # The session's launcher, from its first line.
  pid=$(grep "served=sftp" "$log" | tail -1 | sed 's/.*; pid=\([0-9]*\).*/\1/')
  [ -n "$pid" ] || { cat "$log"; fail "no session line for the hostile client"; }
  # Until it ends (a minute tells one that runs on from one that ends).
  for _ in $(seq 600); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2> /dev/null; then
    kill "$pid"
    fail "the session of a client that dropped its connection still ran after $(($(date +%s) - dropped)) s"
  fi
  read_bytes=$(grep "code=90000.*path=/big" "$log" | tail -1 | sed 's/.*bytesRead=\([0-9]*\).*/\1/')
  [ -n "$read_bytes" ] && [ "$read_bytes" -le $((256 << 20)) ] ||
    { tail -5 "$log"; fail "the process read ${read_bytes:-?} bytes for a client that had gone"; }
fi
echo "sshd force command: ok"

#!/bin/sh
# lftp ends a session most often by signalling its connect program (SIGHUP
# or SIGTERM) right after its last request, and sometimes by closing its
# pipe first. kro-host logs either as a normal end, and the records of the
# last requests (the download, the listing) still reach the log.
# Usage: lftp_session_end.sh KRO-HOST. Exit 77 (skipped) without lftp.
set -eu
host=${1:?usage: $0 KRO-HOST}
command -v lftp > /dev/null || { . "$(dirname "$0")/peer.sh"; peer_missing "lftp is not installed"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/root" "$work/local"
echo hello > "$work/root/a.txt"
printf '#!/bin/sh\nexec "%s" --log "%s/host.log" --root "%s/root" sftp\n' "$host" "$work" "$work" > "$work/connect"
chmod +x "$work/connect"
fail() { echo "FAIL: $*"; echo "--- log"; cat "$work/host.log"; echo "--- lftp"; cat "$work/out"; exit 1; }
for v in 3 6; do
  : > "$work/host.log"
  rm -f "$work/local/got.txt"
  ( cd "$work/local" && timeout 60 lftp -c "
      set sftp:connect-program '$work/connect';
      set sftp:protocol-version $v;
      set net:max-retries 1; set net:timeout 20;
      open sftp://user:x@localhost;
      get a.txt -o got.txt;
      cls" ) > "$work/out" 2>&1 || fail "v$v: lftp ended with $?"
  cmp -s "$work/root/a.txt" "$work/local/got.txt" || fail "v$v: the download differs"
  # The log is written as the launcher goes: wait for its last line.
  for _ in $(seq 600); do grep -q "session end" "$work/host.log" && break; sleep 0.1; done
  # lftp often signals its connect program after its last request, and
  # sometimes closes the pipe first: either is a normal end.
  grep -qE "session end: exitCode=0; (endedBy=SIG(HUP|TERM); )?seconds=[0-9]" "$work/host.log" || fail "v$v: not a normal end"
  grep -q "log 370348: .*path=/a.txt" "$work/host.log" || fail "v$v: the download's record is missing"
  grep -q "log 370350: " "$work/host.log" || fail "v$v: the listing's record is missing"
done
echo "lftp session end: ok"

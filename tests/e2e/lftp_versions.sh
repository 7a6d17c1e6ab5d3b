#!/bin/bash
# lftp against the SFTP server at protocol versions 3, 4 and 6: the version
# asked is the version negotiated, and put, get, ls, mkdir, rename, chmod,
# ln -s, rm and rmdir work on a scratch folder the server serves.
#
#   lftp_versions.sh SERVER-COMMAND...
#
# The word ROOT in the command stands for the served folder, which must be
# the session's start directory (kro-host --root ROOT sftp, or
# sftp-server -d ROOT). Set
# LFTP_VERSIONS to test other versions; set EXPECT_VERSION=0 to skip the
# negotiation check (a peer that only speaks version 3).
set -u
[ $# -ge 1 ] || { echo "usage: $0 SERVER-COMMAND..." >&2; exit 2; }
command -v lftp >/dev/null || { echo "lftp is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kro-lftp.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL v$v: $*"; failed=1; }

for v in ${LFTP_VERSIONS:-3 4 6}; do
  root="$work/root$v"
  mkdir -p "$root" "$work/local$v"
  head -c 300000 /dev/urandom > "$work/local$v/up.bin"
  printf 'remote file\n' > "$root/down.txt"
  # lftp runs the connect program with its own ssh-style arguments; the
  # wrapper drops them and starts the server on the folder.
  wrapper="$work/connect$v.sh"
  {
    echo '#!/bin/sh'
    printf 'exec'
    for a in "$@"; do
      [ "$a" = ROOT ] && a=$root
      printf " '%s'" "$a"
    done
    echo ' 2>>'"'$work/server$v.log'"
  } > "$wrapper"
  chmod +x "$wrapper"

  out="$work/lftp$v.out"
  ( cd "$work/local$v" && timeout 60 lftp -d -c "
      set sftp:connect-program '$wrapper';
      set sftp:protocol-version $v;
      set net:max-retries 1; set net:timeout 20;
      open sftp://user:x@localhost;
      put up.bin;
      get down.txt -o got.txt;
      mkdir sub;
      mv up.bin sub/moved.bin;
      chmod 600 sub/moved.bin;
      ln -s sub/moved.bin link;
      cls -l;
      rm down.txt;
      mkdir gone; rmdir gone;
    " ) > "$out" 2>&1
  rc=$?
  [ $rc -eq 0 ] || fail "lftp exited with $rc: $(grep -v '^\(--->\|<---\|----\)' "$out" | tail -5)"

  if [ "${EXPECT_VERSION:-1}" != 0 ]; then
    grep -q "protocol version set to $v\$" "$out" || fail "negotiated $(grep -o 'protocol version set to [0-9]*' "$out" | head -1)"
  fi
  cmp -s "$work/local$v/up.bin" "$root/sub/moved.bin" || fail "uploaded file differs or is missing"
  cmp -s "$work/local$v/got.txt" <(printf 'remote file\n') || fail "downloaded file differs"
  [ -e "$root/down.txt" ] && fail "rm left the file"
  [ -e "$root/gone" ] && fail "rmdir left the folder"
  [ -e "$root/up.bin" ] && fail "rename left the old name"
  # chmod must be accepted (lftp's exit code above). What it changes is the
  # server's choice: a POSIX server sets the mode, the local provider keeps
  # Windows semantics and accepts a permissions-only change without
  # changing anything; either way the mode is one of the two.
  mode=$(stat -c %a "$root/sub/moved.bin" 2>/dev/null)
  [ "$mode" = 600 ] || [ "$mode" = "$(printf '%o' $((0666 & ~$(umask))))" ] || fail "chmod gave mode $mode"
  target=$(readlink "$root/link" 2>/dev/null)
  # The link keeps its text as the client wrote it, on a remote-SFTP
  # mount (tests/e2e/remote_mount.py) too.
  [ "$target" = sub/moved.bin ] || fail "symlink points to '$target'"
  grep -q 'moved.bin\|sub' "$out" || fail "listing shows nothing"
  [ $failed -eq 0 ] && echo "ok v$v"
done
exit $failed

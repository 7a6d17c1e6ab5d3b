#!/bin/sh
# The sshd recipe (scripts/configure-sshd), run on sshd configurations of
# the test's own: it adds a "Subsystem sftp" line only where neither the
# file nor a file it includes has one, also where "sshd -T" cannot run (no
# /run/sshd, as in a container), ahead of the file's first Match block
# (sshd takes none inside one), and its own "sshd -t" then accepts the
# file, whose mode stays. A last line without a newline stays a line of its
# own. Where sshd -t refuses the new file, or a write fails part-way (the
# file-size limit standing for a full disk), the file stays byte for byte
# as it was, nothing is left beside it, and the recipe fails. The file as
# it was is kept beside it; a second run finds its block, changes nothing
# and keeps the first copy.
# Usage: sshd_recipe.sh SOURCE_DIR
# Exit 77 (skipped) when sshd is missing (a failure under CI=true).
set -eu
src=$(cd "$1" && pwd)
. "$(dirname "$0")/peer.sh"
real_sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$real_sshd" ] || peer_missing "sshd is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
etc=$work/etc/ssh
# The recipe on the test's file; $1 is the file-size limit of its writes
# (in 512-byte blocks, "-" for none).
recipe() {
  (if [ "$1" != - ]; then ulimit -f "$1"; fi
   exec env PATH="$work/bin:$PATH" sh "$src/scripts/configure-sshd" "$etc/sshd_config") > "$work/out" 2>&1
}
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || peer_missing "ssh-keygen cannot run"
# sshd as where its privilege-separation folder is missing: -T fails; -t
# leaves a mark that it ran.
mkdir "$work/bin"
cat > "$work/bin/sshd" <<STUB
#!/bin/sh
case " \$* " in *" -T "*) echo "Missing privilege separation directory: /run/sshd" >&2; exit 255;; esac
case " \$* " in *" -t "*) : > "$work/tested";; esac
exec "$real_sshd" "\$@"
STUB
chmod +x "$work/bin/sshd"
failures=0
# The test's configuration: the head the test needs, then $1 (\n between
# lines), and $2 in an included file ("-" for none).
make_config() {
  rm -rf "$etc"
  mkdir -p "$etc/sshd_config.d"
  printf 'Include %s/sshd_config.d/*.conf\nHostKey %s/host_key\nPidFile %s/sshd.pid\nUsePAM no\n%b' \
    "$etc" "$work" "$work" "$1" > "$etc/sshd_config"
  chmod 640 "$etc/sshd_config"
  [ "$2" = - ] || printf '%b' "$2" > "$etc/sshd_config.d/sftp.conf"
  cp -p "$etc/sshd_config" "$work/as-it-was"
  ls -A "$etc" > "$work/names"
}
# Where nothing but the file it keeps was left beside the file.
nothing_left() {
  ls -A "$etc" | grep -vx 'sshd_config.before-kro' | cmp -s - "$work/names"
}
show() {
  sed 's/^/  said: /' "$work/out"
  sed 's/^/  file: /' "$etc/sshd_config"
  ls -A "$etc" | sed 's/^/  beside: /'
  failures=$((failures + 1))
}
# One case a line: what the recipe must do (ok; refused: sshd -t refuses
# the file; cut: its writes are cut short by a file-size limit of two
# blocks, 1,024 bytes, the file holding 900 and more), a bar, what the file is, a bar,
# the main file's lines after its head, a bar, an included file's lines.
while IFS='|' read -r want what main included; do
  limit=-
  if [ "$want" = cut ]; then
    limit=2
  fi
  make_config "$main" "$included"
  # Comment lines up to 900 bytes and more: the file as it was fits under
  # the limit, the file with the Match block does not.
  while [ "$limit" != - ] && [ "$(wc -c < "$etc/sshd_config")" -lt 900 ]; do
    main="# a comment line that takes room in the file\n$main"
    make_config "$main" "$included"
  done
  rc=0
  rm -f "$work/tested"
  recipe "$limit" || rc=$?
  lines=$(cat "$etc/sshd_config" "$etc"/sshd_config.d/*.conf 2> /dev/null | grep -ciE '^[[:space:]]*subsystem[[:space:]]+sftp[[:space:]]' || :)
  if [ "$want" != ok ]; then
    if [ "$rc" = 0 ] || ! cmp -s "$work/as-it-was" "$etc/sshd_config" || ! nothing_left ||
       { [ "$want" = refused ] && [ ! -e "$work/tested" ]; }; then
      echo "FAIL: $what: the recipe ended with $rc, sshd -t $([ -e "$work/tested" ] && echo ran || echo "did not run"),"\
        "and the file $(cmp -s "$work/as-it-was" "$etc/sshd_config" && echo "is as it was" || echo "was left changed")"
      show
    fi
    [ ! -e "$etc/sshd_config.before-kro" ] || cmp -s "$work/as-it-was" "$etc/sshd_config.before-kro" ||
      { echo "FAIL: $what: the copy of the file is not the file as it was"; failures=$((failures + 1)); }
    continue
  fi
  if [ "$rc" != 0 ] || [ "$lines" != 1 ] || ! grep -q '^Match Group sftponly' "$etc/sshd_config" ||
     [ ! -e "$work/tested" ] || [ "$(stat -c %a "$etc/sshd_config")" != 640 ] || ! nothing_left; then
    echo "FAIL: $what: the recipe ended with $rc and left $lines Subsystem sftp lines, mode" \
      "$(stat -c %a "$etc/sshd_config"); sshd -t $([ -e "$work/tested" ] && echo ran || echo "did not run")"
    show
  fi
  cmp -s "$work/as-it-was" "$etc/sshd_config.before-kro" ||
    { echo "FAIL: $what: the recipe kept no copy of the file as it was"; failures=$((failures + 1)); }
done <<CASES
ok|Debian's file, its Subsystem line written with a tab|Subsystem\tsftp\t/usr/lib/openssh/sftp-server\n|-
ok|a Subsystem line in an included file|# nothing here\n|subsystem sftp internal-sftp\n
ok|no Subsystem line|KbdInteractiveAuthentication no\n|-
ok|a Subsystem line only in a comment|#Subsystem sftp /usr/lib/openssh/sftp-server\n|# Subsystem sftp internal-sftp\n
ok|no Subsystem line, the file ending in a Match block|Match User backup\n    X11Forwarding no\n|-
ok|no Subsystem line, a Match block before other lines|Match User backup\n    X11Forwarding no\nMatch all\n|-
ok|Debian's file, its last line without a newline|Subsystem sftp /usr/lib/openssh/sftp-server\nX11Forwarding no|-
ok|no Subsystem line, the last line without a newline|X11Forwarding no|-
refused|a line sshd refuses, the last line without a newline|Subsystem sftp internal-sftp\nNoSuchKeyword yes|-
cut|a write failing part-way, Debian's file|Subsystem sftp /usr/lib/openssh/sftp-server\n|-
cut|a write failing part-way, no Subsystem line|X11Forwarding no\n|-
CASES

# A second run: it finds its block, and the file and the first copy stay
# as the first run left them.
make_config 'Subsystem sftp /usr/lib/openssh/sftp-server\n' -
recipe - || { echo "FAIL: second run: the first run failed"; show; }
cp -p "$etc/sshd_config" "$work/after-first"
rc=0
recipe - || rc=$?
if [ "$rc" != 0 ] || ! cmp -s "$work/after-first" "$etc/sshd_config" || ! nothing_left ||
   [ "$(grep -c '^Match Group sftponly' "$etc/sshd_config")" != 1 ]; then
  echo "FAIL: second run: it ended with $rc and $(cmp -s "$work/after-first" "$etc/sshd_config" && echo "left the file as the first run made it" || echo "changed the file")"
  show
fi
cmp -s "$work/as-it-was" "$etc/sshd_config.before-kro" ||
  { echo "FAIL: second run: the copy is no longer the file as it was before the first run"; failures=$((failures + 1)); }
[ "$failures" = 0 ] || exit 1
echo "sshd recipe: ok"

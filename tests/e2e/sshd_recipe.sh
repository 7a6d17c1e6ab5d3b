#!/bin/sh
# The README's sshd recipe, run as it is written on sshd configurations of
# the test's own (the recipe's /etc/ssh is a folder of the test): it adds a
# "Subsystem sftp" line only where neither the file nor a file it includes
# has one, also where "sshd -T" cannot run (no /run/sshd, as in a
# container), ahead of the file's first Match block (sshd takes none inside
# one), and the recipe's own "sshd -t" then accepts the file. A last line
# without a newline stays a line of its own. A file that "sshd -t" refuses
# is put back byte for byte, and the recipe fails; either way the file as
# it was stays beside it.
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
# The recipe: the README's code block that holds the ForceCommand line.
awk '/^```/ { if (inside && found) { printf "%s", text; exit } inside = !inside; text = ""; next }
     inside { text = text $0 "\n"; if (index($0, "ForceCommand /usr/local/bin/kro-host")) found = 1 }' \
  "$src/README.md" | sed "s|/etc/ssh|$etc|g" > "$work/recipe"
grep -q "ForceCommand" "$work/recipe" || { echo "FAIL: no sshd recipe in README.md"; exit 1; }
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || peer_missing "ssh-keygen cannot run"
# sshd as where its privilege-separation folder is missing: -T fails; any
# other use reads the test's file, and -t leaves a mark that it ran.
mkdir "$work/bin"
cat > "$work/bin/sshd" <<STUB
#!/bin/sh
case " \$* " in *" -T "*) echo "Missing privilege separation directory: /run/sshd" >&2; exit 255;; esac
case " \$* " in *" -t "*) : > "$work/tested";; esac
exec "$real_sshd" -f "$etc/sshd_config" "\$@"
STUB
chmod +x "$work/bin/sshd"
failures=0
# One case a line: what the recipe must do (ok, or refused: sshd -t refuses
# the file), a bar, what the file is, a bar, the main file's lines after its
# head (\n between lines), a bar, an included file's lines ("-" for none).
while IFS='|' read -r want what main included; do
  rm -rf "$etc"
  mkdir -p "$etc/sshd_config.d"
  printf 'Include %s/sshd_config.d/*.conf\nHostKey %s/host_key\nPidFile %s/sshd.pid\nUsePAM no\n%b' \
    "$etc" "$work" "$work" "$main" > "$etc/sshd_config"
  [ "$included" = - ] || printf '%b' "$included" > "$etc/sshd_config.d/sftp.conf"
  cp "$etc/sshd_config" "$work/as-it-was"
  rc=0
  rm -f "$work/tested"
  PATH=$work/bin:$PATH sh "$work/recipe" > "$work/out" 2>&1 || rc=$?
  lines=$(cat "$etc/sshd_config" "$etc"/sshd_config.d/*.conf 2> /dev/null | grep -ciE '^[[:space:]]*subsystem[[:space:]]+sftp[[:space:]]' || :)
  if [ "$want" = refused ]; then
    if [ "$rc" = 0 ] || ! cmp -s "$work/as-it-was" "$etc/sshd_config" || [ ! -e "$work/tested" ]; then
      echo "FAIL: $what: the recipe ended with $rc, sshd -t $([ -e "$work/tested" ] && echo ran || echo "did not run"),"\
        "and the file $(cmp -s "$work/as-it-was" "$etc/sshd_config" && echo "is as it was" || echo "was left changed")"
      sed 's/^/  said: /' "$work/out"
      sed 's/^/  file: /' "$etc/sshd_config"
      failures=$((failures + 1))
    fi
  elif [ "$rc" != 0 ] || [ "$lines" != 1 ] || ! grep -q '^Match Group sftponly' "$etc/sshd_config" ||
     [ ! -e "$work/tested" ]; then
    echo "FAIL: $what: the recipe ended with $rc and left $lines Subsystem sftp lines;" \
      "sshd -t $([ -e "$work/tested" ] && echo ran || echo "did not run")"
    sed 's/^/  said: /' "$work/out"
    sed 's/^/  file: /' "$etc/sshd_config"
    failures=$((failures + 1))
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
CASES
[ "$failures" = 0 ] || exit 1
echo "sshd recipe: ok"

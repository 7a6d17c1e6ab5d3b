#!/bin/sh
# The sshd recipe (scripts/configure-sshd), run on sshd configurations of
# the test's own: it adds a "Subsystem sftp" line only where neither the
# file nor a file it includes has one, also where "sshd -T" cannot run (no
# /run/sshd, as in a container), ahead of the file's first Match block
# (sshd takes none inside one), and its own "sshd -t" then accepts the
# file, whose mode stays. A last line without a newline stays a line of its
# own. The ForceCommand names the kro-host and the users' folder given.
# Where a Match block for the group is there already, however sshd reads
# it (in an included file, a trailing comment, another spelling), the
# recipe says where and changes nothing. Refused, the file staying byte
# for byte as it was, nothing left beside it and no copy kept: a line sshd
# -t refuses, a write failing part-way (the file-size limit standing for
# a full disk), a copy that cannot be kept (a file system out of inodes),
# a Subsystem sftp line naming a program kro-host does not serve (the
# command sshd hands on, as sshd -T reads it, is served by kro-host
# exactly where the recipe goes on), a kro-host that is missing or not
# executable, a dangling link where the copy is kept; and where the file is
# edited while the recipe runs, the edit stays. The file as it was is
# kept beside it; a second run finds its block, changes nothing and keeps
# the first copy.
# Usage: sshd_recipe.sh SOURCE_DIR KRO_HOST
# Exit 77 (skipped) when sshd is missing (a failure under CI=true).
set -eu
src=$(cd "$1" && pwd)
khost=$2
. "$(dirname "$0")/peer.sh"
real_sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$real_sshd" ] || peer_missing "sshd is not installed"
[ -d /etc/ssh ] || peer_missing "/etc/ssh, below which sshd reads a relative Include, is missing"
# The test's files on a tmpfs where there is one: the recipe syncs each
# file it writes, which on a busy disk waits for others' writes.
if [ "$(stat -f -c %T /dev/shm 2> /dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  work=$(mktemp -d -p /dev/shm)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
etc=$work/etc/ssh
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || peer_missing "ssh-keygen cannot run"
# sshd as where its privilege-separation folder is missing: -T fails; -t
# leaves a mark that it ran, and where the test asks, edits the file
# meanwhile as an administrator's editor would.
mkdir "$work/bin"
cat > "$work/bin/sshd" <<STUB
#!/bin/sh
case " \$* " in *" -T "*) echo "Missing privilege separation directory: /run/sshd" >&2; exit 255;; esac
case " \$* " in *" -t "*)
  echo ran > "$work/tested"
  if [ -e "$work/edit-meanwhile" ]; then echo "ClientAliveInterval 60" >> "$etc/sshd_config"; fi;;
esac
exec "$real_sshd" "\$@"
STUB
chmod +x "$work/bin/sshd"
printf '#!/bin/sh\n' > "$work/not-executable"
failures=0
# The recipe on the test's file, with the options $2 ("-" for the kro-host
# built); $1 is the file-size limit of its writes (in 512-byte blocks, "-"
# for none).
recipe() {
  # shellcheck disable=SC2086 # the options are words
  (if [ "$1" != - ]; then ulimit -f "$1"; fi
   if [ "$2" = - ]; then set -- --kro-host "$khost"; else set -- $2; fi
   PATH=$work/bin:$PATH
   exec sh "$src/scripts/configure-sshd" "$@" "$etc/sshd_config") > "$work/out" 2>&1
}
# The recipe with the test's folder on a tmpfs of its own that has room for
# the files there and the two the recipe makes beside the file, none more:
# its link to the copy fails as on a full disk. The tmpfs lives in a mount
# namespace; what the run leaves is brought back into the test's folder.
recipe_out_of_inodes() {
  mkdir -p "$work/probe"
  if ! unshare -m mount -t tmpfs -o nr_inodes=4 kro-recipe "$work/probe" 2> /dev/null; then
    # No tmpfs of the test's own: ln fails as it does on a full disk.
    echo "note: $what: no tmpfs of the test's own here; ln fails as it does on a full disk"
    printf '#!/bin/sh\necho "ln: failed to create hard link: No space left on device" >&2\nexit 1\n' > "$work/bin/ln"
    chmod +x "$work/bin/ln"
    rc=0
    recipe - - || rc=$?
    rm "$work/bin/ln"
    return "$rc"
  fi
  mv "$etc" "$work/files"
  mkdir "$etc" "$work/after"
  # The tmpfs counts its root folder as an inode.
  inodes=$(($(find "$work/files" | wc -l) + 2))
  unshare -m sh -c '
    mount -t tmpfs -o "nr_inodes=$1,mode=755" kro-recipe "$2" && cp -a "$3/files/." "$2" || exit 99
    rc=0
    env PATH="$3/bin:$PATH" sh "$4/scripts/configure-sshd" --kro-host "$5" "$2/sshd_config" > "$3/out" 2>&1 || rc=$?
    cp -a "$2/." "$3/after" || exit 99
    exit "$rc"' - "$inodes" "$etc" "$work" "$src" "$khost" && rc=0 || rc=$?
  rmdir "$etc"
  mv "$work/after" "$etc"
  rm -rf "$work/files"
  [ "$rc" != 99 ] || { echo "FAIL: the tmpfs for the failing copy could not be made"; failures=$((failures + 1)); }
  return "$rc"
}
# The test's configuration: the head the test needs (its Include relative,
# read below /etc/ssh), then $1 (\n between lines), and $2 in an included
# file ("-" for none).
make_config() {
  rm -rf "$etc"
  mkdir -p "$etc/sshd_config.d"
  for file in "$etc/sshd_config" "$work/as-it-was"; do
    (umask 027
     printf 'Include ../..%s/sshd_config.d/*.conf\nHostKey %s/host_key\nPidFile %s/sshd.pid\nUsePAM no\n%b' \
       "$etc" "$work" "$work" "$1" > "$file")
  done
  [ "$2" = - ] || printf '%b' "$2" > "$etc/sshd_config.d/sftp.conf"
}
# Where nothing but the file it keeps was left beside the file (the names
# of patterns that match nothing stand for themselves).
nothing_left() {
  for name in "$etc"/* "$etc"/.[!.]* "$etc"/..?*; do
    case ${name#"$etc"/} in
      sshd_config | sshd_config.d | sshd_config.before-kro | '*' | '.[!.]*' | '..?*') ;;
      *) return 1 ;;
    esac
  done
}
show() {
  sed 's/^/  said: /' "$work/out"
  sed 's/^/  file: /' "$etc/sshd_config"
  ls -A "$etc" | sed 's/^/  beside: /'
  failures=$((failures + 1))
}
ran() { [ -s "$work/tested" ] && echo ran || echo "did not run"; }
# Whether the recipe's words show that it failed where the row $1 (named
# $2) cuts it (true for the rows that need no word of it); false naming
# the words it lacks.
said_for() {
  case $1:$2 in
    refused:*) set -- "sshd -t refused the new file" ;;
    cut:*) set -- "writing the new file failed" ;;
    no-copy:*) set -- "failed to create hard link" "No space left on device" "cannot keep the file as it was" ;;
    dangling:*) set -- "is there but is not a file" ;;
    edited:*) set -- "changed while the recipe ran" ;;
    declined:*ubsystem*) set -- "the Subsystem sftp line names" ;;
    declined:*kro-host\ missing | declined:*not\ executable) set -- "is not an executable file" ;;
    declined:*relative\ kro-host) set -- "--kro-host: an absolute path" ;;
    declined:*folder*) set -- "--root: a path of" ;;
    declined:*) set -- "(a word for the row $2)" ;;
    *) set -- ;;
  esac
  for words; do
    grep -qF -e "$words" "$work/out" || { echo "$words"; return 1; }
  done
}
# The ForceCommand line for the options $1: the kro-host and the folder
# named, or the defaults.
force_command() {
  program=$khost
  root=/srv/sftp/%u
  if [ "$1" != - ]; then
    # shellcheck disable=SC2086 # the options are words
    set -- $1
    while [ $# -gt 1 ]; do
      case $1 in
        --kro-host) program=$2 ;;
        --root) root=$2 ;;
      esac
      shift
    done
  fi
  echo "    ForceCommand $program --root $root ssh-command"
}
# One case a line: what the recipe must do, a bar, what the file is, a bar,
# the recipe's options ("-" for the kro-host built alone), a bar, the main
# file's lines after its head, a bar, an included file's lines. What it must
# do: ok; found (a block is there already: it ends 0 naming where, and
# changes nothing); refused (sshd -t refuses the file); declined (the
# recipe refuses before sshd -t runs); cut (its writes are cut short by a
# file-size limit of two blocks, 1,024 bytes, the file holding 900 and
# more); no-copy (the file system has no inode for the copy kept);
# dangling (a dangling link stands where the copy is kept); edited
# (the file is edited while sshd -t checks the new one).
while IFS='|' read -r want what options main included; do
  limit=-
  if [ "$want" = cut ]; then
    limit=2
    # Comment lines up to 900 bytes and more: the file as it was fits
    # under the limit, the file with the Match block does not.
    make_config "$main" "$included"
    size=$(wc -c < "$etc/sshd_config")
    comment='# a comment line that takes room in the file'
    while [ "$size" -lt 900 ]; do
      main="$comment\n$main"
      size=$((size + ${#comment} + 1))
    done
  fi
  make_config "$main" "$included"
  rc=0
  : > "$work/tested"
  case $want in
    no-copy) recipe_out_of_inodes || rc=$? ;;
    dangling)
      ln -s no-such-file "$etc/sshd_config.before-kro"
      recipe - - || rc=$? ;;
    edited)
      : > "$work/edit-meanwhile"
      recipe - "$options" || rc=$?
      rm "$work/edit-meanwhile"
      echo "ClientAliveInterval 60" >> "$work/as-it-was" ;;
    *) recipe "$limit" "$options" || rc=$? ;;
  esac
  # Where the row has a Subsystem line of its own, the recipe takes it as
  # kro-host does: the command sshd hands on for an sftp request (as sshd
  # -T reads it, from the file the recipe left) is served by kro-host
  # exactly where the recipe went on.
  case $main$included in
    *ubsystem*)
      if [ "$want" = ok ] || [ "$want" = declined ]; then
        handed=$("$real_sshd" -T -f "$etc/sshd_config" | sed -n 's/^subsystem sftp //p') ||
          { echo "FAIL: $what: sshd -T cannot read the file"; failures=$((failures + 1)); }
        served=yes
        SSH_ORIGINAL_COMMAND=$handed "$khost" --root "$work" --log "$work/kro-host.log" ssh-command \
          < /dev/null > /dev/null 2>&1 || served=no
        went_on=yes
        if [ "$want" = declined ] && grep -q 'the Subsystem sftp line names' "$work/out"; then went_on=no; fi
        if [ -z "$handed" ] || [ "$served" != "$went_on" ]; then
          echo "FAIL: $what: sshd hands on \"$handed\", which kro-host serves: $served; the recipe went on: $went_on"
          show
        fi
      fi ;;
  esac
  lines=$(cat "$etc/sshd_config" "$etc"/sshd_config.d/*.conf 2> /dev/null | grep -ciE '^[[:space:]]*subsystem[[:space:]=]+sftp[[:space:]]' || :)
  if [ "$want" != ok ]; then
    if { [ "$want" = found ] && [ "$rc" != 0 ]; } || { [ "$want" != found ] && [ "$rc" = 0 ]; } ||
       ! cmp -s "$work/as-it-was" "$etc/sshd_config" || ! nothing_left || [ -e "$etc/sshd_config.before-kro" ] ||
       { [ "$want" = refused ] && [ ! -s "$work/tested" ]; } || { [ "$want" = declined ] && [ -s "$work/tested" ]; }; then
      echo "FAIL: $what: the recipe ended with $rc, sshd -t $(ran),"\
        "the file $(cmp -s "$work/as-it-was" "$etc/sshd_config" && echo "is as it was" || echo "was left changed"),"\
        "$([ -e "$etc/sshd_config.before-kro" ] && echo "a copy was kept" || echo "no copy kept")"
      show
    elif ! said=$(said_for "$want" "$what"); then
      # It failed, but not where the row cuts it.
      echo "FAIL: $what: the recipe does not say \"$said\""
      show
    elif [ "$want" = found ]; then
      # It names the file and the line that holds the block.
      where=$(sed -n 's/^configure-sshd: \(.*\) line \([0-9]*\) holds a Match block .*/\1:\2/p' "$work/out")
      if [ -z "$where" ] || ! sed -n "${where##*:}p" "${where%:*}" | grep -qi '^[[:space:]]*match'; then
        echo "FAIL: $what: the recipe does not say where the block is"
        show
      fi
    fi
    continue
  fi
  if [ "$rc" != 0 ] || [ "$lines" != 1 ] || ! grep -q '^Match Group sftponly' "$etc/sshd_config" ||
     ! grep -qxF "$(force_command "$options")" "$etc/sshd_config" ||
     [ ! -s "$work/tested" ] || [ "$(stat -c %a "$etc/sshd_config")" != 640 ] || ! nothing_left; then
    echo "FAIL: $what: the recipe ended with $rc and left $lines Subsystem sftp lines, mode" \
      "$(stat -c %a "$etc/sshd_config"); sshd -t $(ran)"
    show
  fi
  cmp -s "$work/as-it-was" "$etc/sshd_config.before-kro" ||
    { echo "FAIL: $what: the recipe kept no copy of the file as it was"; failures=$((failures + 1)); }
done <<CASES
ok|Debian's file, its Subsystem line written with a tab|-|Subsystem\tsftp\t/usr/lib/openssh/sftp-server\n|-
ok|a Subsystem line in an included file|-|# nothing here\n|subsystem sftp internal-sftp\n
ok|no Subsystem line, another kro-host and folder|--kro-host $work/bin/sshd --root %h/files|KbdInteractiveAuthentication no\n|-
ok|no Subsystem line, the default folder|--kro-host=$khost|KbdInteractiveAuthentication no\n|-
ok|a Subsystem line only in a comment|-|#Subsystem sftp /usr/lib/openssh/sftp-server\n|# Subsystem sftp internal-sftp\n
ok|no Subsystem line, the file ending in a Match block|-|Match User backup\n    X11Forwarding no\n|-
ok|no Subsystem line, a Match block before other lines|-|Match User backup\n    X11Forwarding no\nMatch all\n|-
ok|Debian's file, its last line without a newline|-|Subsystem sftp /usr/lib/openssh/sftp-server\nX11Forwarding no|-
ok|no Subsystem line, the last line without a newline|-|X11Forwarding no|-
ok|sftp-server quoted, with options and a trailing comment|-|Subsystem sftp "/usr/lib/openssh/sftp-server" -l INFO # logs\n|-
ok|internal-sftp after "=", with an option|-|Subsystem=sftp internal-sftp -u 022\n|-
ok|a Match line for another group, "#" inside its word|-|Match Group sftponly#x\n    X11Forwarding no\n|-
ok|a Match line whose list refuses the group|-|Match Group sftp*,!sftponly\n    X11Forwarding no\n|-
found|a Match block in an included file|-|# nothing here\n|Match Group sftponly\n    ForceCommand /usr/bin/true\n
found|a Match line with a trailing comment|-|Match Group sftponly # set up by hand\n    ForceCommand /usr/bin/true\n|-
found|a Match line in other case, "=" and quotes|-|match group="sftponly"\n    ForceCommand /usr/bin/true\n|-
found|a Match line whose list takes the group|-|Match User backup Group staff,sftp*\n    ForceCommand /usr/bin/true\n|-
found|a Match block, kro-host not installed|--kro-host $work/no-such-kro-host|Match Group sftponly\n    ForceCommand /usr/bin/true\n|-
declined|another sftp server on the Subsystem line|-|Subsystem sftp /usr/libexec/gesftpserver\n|-
declined|kro-host as the sftp subsystem, in an included file|-|# nothing here\n|Subsystem sftp $khost --root /srv/sftp/%u sftp\n
declined|kro-host missing|--kro-host $work/no-such-kro-host|X11Forwarding no\n|-
declined|kro-host not executable|--kro-host $work/not-executable|X11Forwarding no\n|-
declined|a relative kro-host|--kro-host kro-host|X11Forwarding no\n|-
declined|a folder with a word the shell reads|--root /srv/sftp/%u;id|X11Forwarding no\n|-
refused|a line sshd refuses, the last line without a newline|-|Subsystem sftp internal-sftp\nNoSuchKeyword yes|-
cut|a write failing part-way, Debian's file|-|Subsystem sftp /usr/lib/openssh/sftp-server\n|-
cut|a write failing part-way, no Subsystem line|-|X11Forwarding no\n|-
no-copy|no inode left for the copy kept|-|Subsystem sftp /usr/lib/openssh/sftp-server\n|-
dangling|a dangling link where the copy is kept|-|Subsystem sftp /usr/lib/openssh/sftp-server\n|-
edited|the file edited while the recipe runs|-|Subsystem sftp /usr/lib/openssh/sftp-server\n|-
CASES

# A second run: it finds its block, and the file and the first copy stay
# as the first run left them.
make_config 'Subsystem sftp /usr/lib/openssh/sftp-server\n' -
recipe - - || { echo "FAIL: second run: the first run failed"; show; }
cp -p "$etc/sshd_config" "$work/after-first"
rc=0
recipe - - || rc=$?
if [ "$rc" != 0 ] || ! cmp -s "$work/after-first" "$etc/sshd_config" || ! nothing_left ||
   [ "$(grep -c '^Match Group sftponly' "$etc/sshd_config")" != 1 ]; then
  echo "FAIL: second run: it ended with $rc and $(cmp -s "$work/after-first" "$etc/sshd_config" && echo "left the file as the first run made it" || echo "changed the file")"
  show
fi
cmp -s "$work/as-it-was" "$etc/sshd_config.before-kro" ||
  { echo "FAIL: second run: the copy is no longer the file as it was before the first run"; failures=$((failures + 1)); }
# A run killed part-way leaves its work file beside the file: the next run
# removes it, and only that (not another name, nor a link of that form,
# which the recipe never makes, nor what the link leads to).
make_config 'Subsystem sftp /usr/lib/openssh/sftp-server\n' -
printf 'half a file\n' > "$etc/.sshd_config.kro-Ab12Cd"
printf 'kept\n' > "$etc/.sshd_config.other"
printf 'kept\n' > "$work/outside"
ln -s "$work/outside" "$etc/.sshd_config.kro-Ln12Cd"
rc=0
recipe - - || rc=$?
if [ "$rc" != 0 ] || [ -e "$etc/.sshd_config.kro-Ab12Cd" ] || [ ! -e "$etc/.sshd_config.other" ] ||
   [ ! -L "$etc/.sshd_config.kro-Ln12Cd" ] || [ "$(cat "$work/outside")" != kept ] ||
   ! grep -q "removed $etc/.sshd_config.kro-Ab12Cd" "$work/out"; then
  echo "FAIL: a killed run's work file: the recipe ended with $rc and" \
    "$([ -e "$etc/.sshd_config.kro-Ab12Cd" ] && echo "left it" || echo "removed it") (or removed another file)"
  show
fi
[ "$failures" = 0 ] || exit 1
echo "sshd recipe: ok"

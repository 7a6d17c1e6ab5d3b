#!/bin/sh
# What a new user meets: cmake --install into a prefix, the installed
# kro-host's --version, --help and man page, a session through the
# installed links (the process and its module found in their folder), the
# trace file in the per-user runtime folder or --trace-dir, scripts/run,
# which downloads into a folder of its own and leaves what it serves as it
# was, also with blanks in its paths, and the exact uninstall (scripts/uninstall,
# the build's uninstall target) after an install and a reinstall over it, into
# a prefix that was there, into one that the install made and under DESTDIR,
# which leaves a file of another user and a file behind a link out of the
# prefix that the manifest names.
# Usage: install_and_run.sh SOURCE_DIR BUILD_DIR
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
. "$src/tests/e2e/peer.sh"
command -v sftp > /dev/null || peer_missing "sftp is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The install, into a prefix laid out as Debian's /usr/local is, twice (an
# upgrade installs over the first). Its manifest is written into the build
# folder, which another run of this test may be installing from (or
# building in, through scripts/run) at the same time: one at a time, and the
# manifest copied before the next.
prefix=$work/prefix
mkdir -p "$prefix/bin" "$prefix/include" "$prefix/share/man" "$prefix/lib"
# strangers PREFIX: in PREFIX a link that leads out of it, to a folder
# holding a file of the system's, and a file of another user (as root: a
# user with no name will do). The uninstall leaves both, and what the
# link leads to, whatever the manifest says.
mkdir "$work/etc"
echo "the system's" > "$work/etc/passwd"
other_uid=4242
strangers() {
  ln -s "$work/etc" "$1/share/cfg"
  echo "another user's" > "$1/share/theirs"
  if [ "$(id -u)" = 0 ]; then
    chown "$other_uid" "$1/share/theirs"
  else
    echo "skipped: a file of another user in the prefix: giving a file away needs root (chown)"
  fi
}
# untouched LOG: the link's file and the other user's file are still there,
# the uninstall's log says why.
untouched() {
  [ "$(cat "$work/etc/passwd")" = "the system's" ] || { cat "$1"; fail "the uninstall removed a file through a link out of its prefix"; }
  grep -q "Leaving: .*/share/cfg/passwd (its folder is $work/etc, not inside " "$1" ||
    { cat "$1"; fail "the uninstall did not name the file behind the link"; }
  [ -f "$2/share/theirs" ] || { cat "$1"; fail "the uninstall removed another user's file"; }
  [ "$(id -u)" != 0 ] || grep -q "Leaving: $2/share/theirs (owned by uid $other_uid, not by uid 0 who uninstalls)" "$1" ||
    { cat "$1"; fail "the uninstall did not name another user's file"; }
}
strangers "$prefix"
(cd "$prefix" && find . | sort) > "$work/prefix.before"
lock=$build/e2e-install-and-run.lock
manifest=$work/install_manifest.txt
# The build folder's own manifest is that of the user's install from it
# (the README installs from build/): each install here puts it back as it
# was, or removes the one it made, so that the user's uninstall still
# removes what the user installed.
users_manifest() {
  flock "$lock" sh -c 'if [ -e "$1" ]; then cat "$1"; else echo "(no manifest)"; fi' sh "$build/install_manifest.txt"
}
users_manifest > "$work/users-manifest.before"
install_into() {
  flock "$lock" sh -c 'm=$1/install_manifest.txt
    rm -f "$m.kept"
    if [ -e "$m" ]; then cp -p "$m" "$m.kept"; fi
    rc=0
    { cmake --install "$1" --prefix "$2" && cp "$m" "$3"; } || rc=$?
    if [ -e "$m.kept" ]; then mv "$m.kept" "$m"; else rm -f "$m"; fi
    exit $rc' \
    sh "$build" "$1" "$2" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install --prefix $1"; }
}
install_into "$prefix" "$manifest"
install_into "$prefix" "$manifest"
for f in bin/kro-host bin/kro-ssh libexec/kro/KroServer64 libexec/kro/kro-host libexec/kro/XeWinCng64.so \
         libexec/kro/TrDump64 include/kro/KroPlugin.h share/man/man1/kro-host.1 share/man/man1/kro-ssh.1; do
  [ -e "$work/prefix/$f" ] || fail "not installed: $f"
  # What the install wrote is listed, so that it can be removed again.
  grep -qx "$work/prefix/$f" "$manifest" || fail "not in install_manifest.txt: $f"
done
[ -x "$work/prefix/libexec/kro/TrDump64" ] || fail "the crash-dump helper is not executable"
grep -qx "$work/prefix/libexec/kro/TrDump64" "$manifest" || fail "TrDump64 not in the install manifest"
kro=$work/prefix/bin/kro-host
[ "$("$kro" --version)" = "kro-host 1.0" ] || fail "--version: $("$kro" --version)"
"$kro" --help > "$work/help"
grep -q KRO_HOST_OPTS "$work/help" || fail "--help does not name KRO_HOST_OPTS"
grep -q "relative paths" "$work/help" || fail "--help does not say how relative paths are resolved"
grep -q "ssh-command" "$work/help" || fail "--help does not name ssh-command"
if command -v man > /dev/null; then
  MANWIDTH=80 man -l "$work/prefix/share/man/man1/kro-host.1" 2>&1 | grep -q "ForceCommand" || fail "the man page"
  MANPATH=$work/prefix/share/man MANWIDTH=80 man kro-ssh 2>&1 | grep -q "ForceCommand" || fail "man kro-ssh"
fi
# kro-ssh answers help and version as kro-host does, without a host.
ssh_link=$work/prefix/bin/kro-ssh
for a in --help -h; do
  "$ssh_link" $a > "$work/help" 2>&1 || fail "kro-ssh $a: exit status $?"
  grep -q "^usage: kro-host" "$work/help" || fail "kro-ssh $a: $(cat "$work/help")"
done
for a in --version -V; do
  [ "$("$ssh_link" $a 2>&1)" = "kro-ssh 1.0" ] || fail "kro-ssh $a: $("$ssh_link" $a 2>&1)"
done

# A session through the installed link, with a trace in the runtime folder.
mkdir -p "$work/served" "$work/xdg"
chmod 700 "$work/xdg"
echo "installed" > "$work/served/f.txt"
printf 'get f.txt %s/got.txt\n' "$work" > "$work/batch"
XDG_RUNTIME_DIR=$work/xdg timeout 60 sftp -b "$work/batch" -D "$kro --log $work/log --trace ffffffff --root $work/served sftp" \
  > "$work/out" 2>&1 || { cat "$work/out" "$work/log"; fail "a session through the installed kro-host"; }
cmp "$work/served/f.txt" "$work/got.txt"
ls "$work/xdg/kro/trace/"KroServer64-*.txt > /dev/null 2>&1 || fail "no trace file in the runtime folder"
! grep -q "Crash-dump watcher is off" "$work/xdg/kro/trace/"KroServer64-*.txt ||
  fail "the installed process runs without its crash-dump watcher"
[ ! -e "$work/prefix/libexec/kro/"KroServer64-*.txt ] 2>/dev/null || fail "a trace file next to the program"
mkdir "$work/traces"
timeout 60 sftp -b "$work/batch" -D "$kro --log $work/log --trace 1 --trace-dir $work/traces --root $work/served sftp" \
  > "$work/out" 2>&1 || { cat "$work/out"; fail "a session with --trace-dir"; }
ls "$work/traces/"KroServer64-*.txt > /dev/null 2>&1 || fail "no trace file in --trace-dir"

# scripts/run: blanks in the paths, downloads of their own, nothing served
# changed; a put into the read-only folder is refused.
demo="$work/my demo"
mkdir -p "$demo/docs"
echo "demo readme" > "$demo/README.txt"
echo "a note" > "$demo/docs/note.txt"
(cd "$demo" && find . -type f -exec md5sum {} + | sort) > "$work/before"
printf 'get README.txt\nget -r docs\nput %s/got.txt new.txt\nbye\n' "$work" > "$work/commands"
KRO_BUILD_DIR=$build KRO_DEMO_DIR=$demo KRO_DEMO_DOWNLOADS="$work/down loads" \
  flock "$lock" timeout 300 "$src/scripts/run" < "$work/commands" > "$work/run.out" 2>&1 || { cat "$work/run.out"; fail "scripts/run"; }
(cd "$demo" && find . -type f -exec md5sum {} + | sort) > "$work/after"
cmp "$work/before" "$work/after" || { cat "$work/run.out"; fail "scripts/run changed what it serves"; }
cmp "$demo/README.txt" "$work/down loads/README.txt" || fail "get README.txt did not download"
cmp "$demo/docs/note.txt" "$work/down loads/docs/note.txt" || fail "get -r docs did not download"
[ ! -e "$demo/new.txt" ] || fail "put wrote into a read-only demo"
# The uninstall leaves the prefix as it was before the first install: the
# folders it made go, those that were there stay, empty ones included.
# A line of the manifest outside the prefix (the build folder's owner may
# add one) names a file that stays.
echo "not the install's" > "$work/victim"
printf '\n%s\n%s\n%s\n' "$work/victim" "$prefix/share/cfg/passwd" "$prefix/share/theirs" >> "$manifest"
sh "$src/scripts/uninstall" "$manifest" "$prefix" > "$work/uninstall.log" || { cat "$work/uninstall.log"; fail "scripts/uninstall"; }
[ -f "$work/victim" ] && grep -q "Leaving: $work/victim (not inside $prefix)" "$work/uninstall.log" ||
  fail "the uninstall removed a file outside its prefix, or did not name it"
untouched "$work/uninstall.log" "$prefix"
(cd "$prefix" && find . | sort) > "$work/prefix.after"
diff "$work/prefix.before" "$work/prefix.after" || fail "the uninstall did not leave the prefix as it was"
# A prefix the install made, two levels of it, goes whole; a file put into
# one of its folders since keeps that folder (and its parents).
fresh=$work/opt/kro
install_into "$fresh" "$work/fresh_manifest.txt"
install_into "$fresh" "$work/fresh_manifest.txt"
grep -qx "$work/opt" "$fresh/libexec/kro/install-folders.txt" || fail "the made prefix's parent is not recorded"
sh "$src/scripts/uninstall" "$work/fresh_manifest.txt" "$fresh" > "$work/uninstall.log" || { cat "$work/uninstall.log"; fail "scripts/uninstall"; }
[ ! -e "$work/opt" ] || { find "$work/opt"; fail "the uninstall left the prefix it made"; }
install_into "$fresh" "$work/fresh_manifest.txt"
echo mine > "$fresh/share/man/man1/mine.1"
sh "$src/scripts/uninstall" "$work/fresh_manifest.txt" "$fresh" > "$work/uninstall.log" || { cat "$work/uninstall.log"; fail "scripts/uninstall"; }
[ "$(cd "$work/opt" && find . | sort | tr '\n' ' ')" = ". ./kro ./kro/share ./kro/share/man ./kro/share/man/man1 ./kro/share/man/man1/mine.1 " ] ||
  { find "$work/opt"; fail "the uninstall removed a folder holding another file, or left one of its own"; }
grep -q "Keeping: $fresh/share/man/man1 (not empty)" "$work/uninstall.log" || fail "the kept folder is not named"
# Into a staging folder (DESTDIR): every installed file and link goes, the
# manifest naming some with DESTDIR and some without; the strangers in the
# prefix stay, named by either form.
stage=$work/stage
staged=$stage$work/dp
mkdir -p "$staged/share"
strangers "$staged"
(cd "$stage" && find . | sort) > "$work/stage.before"
export DESTDIR="$stage"
install_into "$work/dp" "$work/staged_manifest.txt"
for f in bin/kro-host bin/kro-ssh libexec/kro/KroServer64 libexec/kro/kro-host libexec/kro/TrDump64 \
         include/kro/KroPlugin.h share/man/man1/kro-host.1; do
  [ -e "$staged/$f" ] || fail "not installed under DESTDIR: $f"
done
[ ! -e "$work/dp" ] || fail "the install with DESTDIR wrote outside it"
# (cmake ends the manifest without a newline)
printf '\n%s\n%s\n%s\n%s\n' "$work/dp/share/cfg/passwd" "$staged/share/cfg/passwd" "$work/dp/share/theirs" \
  "$staged/share/theirs" >> "$work/staged_manifest.txt"
sh "$src/scripts/uninstall" "$work/staged_manifest.txt" "$work/dp" > "$work/uninstall.log" ||
  { cat "$work/uninstall.log"; fail "scripts/uninstall with DESTDIR"; }
unset DESTDIR
untouched "$work/uninstall.log" "$staged"
(cd "$stage" && find . | sort) > "$work/stage.after"
diff "$work/stage.before" "$work/stage.after" || { cat "$work/uninstall.log"; fail "the uninstall with DESTDIR did not leave the prefix as it was"; }
users_manifest > "$work/users-manifest.after"
cmp -s "$work/users-manifest.before" "$work/users-manifest.after" ||
  fail "the installs into scratch prefixes left the build folder's own install_manifest.txt changed"
echo "install and run: ok"

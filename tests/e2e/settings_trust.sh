#!/bin/sh
# A settings file that someone other than root and the user may change is
# refused before anything starts, and so is what it makes the launcher run
# or the process load: the event handler's program, the plug-in folder and
# its modules. Each refusal is one line naming the file and the fix, exit
# status 2; the command the file names never runs. Then every wrong start
# as sshd runs the launcher for a remote client (SSH_CONNECTION set): the
# client's line names the option or the setting and its line, never a path
# of the server, and the log has the whole line.
# Usage: settings_trust.sh KRO-HOST
# Rows about another owner need root (chown): they are skipped, with the
# reason, when the test runs as another user.
set -eu
host=${1:?usage: $0 KRO-HOST}
case $host in /*) ;; *) host=$(pwd)/$host ;; esac
umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# The event handler starts in the launcher's current folder, where each
# word of its command that names nothing must be one no one else may make:
# one of the test's own.
cd "$work"
mkdir "$work/d"
# A stand-in for the process that records that it ran.
printf '#!/bin/sh\ntouch "%s/started"\n' "$work" > "$work/fake"
chmod 755 "$work/fake"
root=false
[ "$(id -u)" = 0 ] && root=true
# Another owner, as root: a user id without a name will do.
other=4242
other_name=$(getent passwd "$other" | cut -d: -f1 || true)
[ -n "$other_name" ] || other_name="uid $other"
failures=0
fail() {
  echo "FAIL: $*"
  sed 's/^/  got: /' "$work/err"
  failures=$((failures + 1))
}
# spelled TEXT: a row's text with WORK (the work folder) and OTHER (the
# other user's name) spelled out.
spelled() {
  printf '%s' "$1" | sed "s|WORK|$work|g; s|OTHER|$other_name|g"
}
# run FILE [kro-host options...]: the launcher with the settings file.
run() {
  file=$1
  shift
  rm -f "$work/started" "$work/PWNED"
  rc=0
  "$host" --exe "$work/fake" --log "$work/log" "$@" --settings "$file" sftp < /dev/null > /dev/null 2> "$work/err" ||
    rc=$?
}
# refused WHAT EXPECTED-TEXT FILE [options...]: exit 2, one line holding
# the text, nothing started, the event handler never run.
refused() {
  what=$1 expected=$2
  shift 2
  run "$@"
  if [ "$rc" != 2 ] || [ "$(wc -l < "$work/err")" != 1 ] || ! grep -qF -- "$expected" "$work/err" ||
     [ -e "$work/started" ] || [ -e "$work/PWNED" ]; then
    fail "$what: exit $rc, started: $([ -e "$work/started" ] && echo yes || echo no), handler ran: $([ -e "$work/PWNED" ] && echo yes || echo no); expected: $expected"
  fi
}
# accepted WHAT FILE [options...]: the session starts, and its event
# handler with it.
accepted() {
  what=$1
  shift
  run "$@"
  if [ "$rc" != 0 ] || [ ! -e "$work/started" ] || [ ! -e "$work/PWNED" ]; then
    fail "$what was refused (exit $rc)"
  fi
}
# A settings file whose event handler leaves a mark when it runs.
body="EventHandler = /usr/bin/touch $work/PWNED
Provider = StrellKroEv
    MountPath = /ev
    Index = 0
    MountMode = List
"
# write FOLDER MODE: the settings file in FOLDER with MODE.
write() {
  mkdir -p "$1"
  rm -f "$1/settings"
  printf '%s' "$body" > "$1/settings"
  chmod "$2" "$1/settings"
}

# The file's modes and owners, and its folder's: one row each, the folder
# (relative to the work folder), the folder's mode, the file's mode, the
# owner to give the file or folder (as root; "-" for none), and what is
# expected: "ok", or the text of the refusal.
while IFS='|' read -r name folder dirmode mode owner expected; do
  [ -n "$name" ] || continue
  dir=$work/$folder
  write "$dir" "$mode"
  chmod "$dirmode" "$dir"
  case $owner in
    -) ;;
    file|folder|link)
      if ! $root; then
        echo "skipped: $name: giving a file to another user needs root (chown)"
        continue
      fi
      case $owner in
        file) chown nobody "$dir/settings" ;;
        folder) chown nobody "$dir" ;;
        link) ln -s "$dir/settings" "$dir/link" && chown -h nobody "$dir/link" ;;
      esac ;;
    rootsticky)
      if ! $root; then
        echo "skipped: $name: a folder owned by root needs root to make"
        continue
      fi ;;
    usersticky)
      # The user's own sticky folder; as root, another user's.
      if $root; then
        chown "$other" "$dir"
        expected="its folder WORK/$folder is owned by $other_name, not by root or the user root; fix: use a path in a folder no one else may change, not in WORK/$folder"
      fi ;;
  esac
  file=$dir/settings
  [ "$owner" = link ] && file=$dir/link
  if [ "$expected" = ok ]; then
    accepted "$name" "$file"
  else
    refused "$name" "$(spelled "$expected")" "$file"
  fi
  chmod 755 "$dir"
done <<EOF
0600|m600|755|600|-|ok
0640|m640|755|640|-|ok
0644 without a secret|m644|755|644|-|ok
0660|m660|755|660|-|WORK/m660/settings: its group or others may change it (mode 0660): no one but its owner may write a settings file; fix: chmod go-w WORK/m660/settings
0666|m666|755|666|-|WORK/m666/settings: its group or others may change it (mode 0666)
0622|m622|755|622|-|fix: chmod go-w WORK/m622/settings
a folder its group may write|g775|775|600|-|WORK/g775/settings: its folder WORK/g775 may be changed by its group or others (mode 0775)
a folder others may write|o777|777|600|-|; fix: chmod go-w WORK/o777
a sticky folder others may write, not owned by root|s1777|1777|600|usersticky|its folder WORK/s1777 may be changed by its group or others (mode 1777): no one but its owner may write a folder above a settings file (unless it is sticky and owned by root); fix: use a path in a folder no one else may change, not in WORK/s1777
a sticky folder others may write, owned by root|rs1777|1777|600|rootsticky|ok
a file of another user|owner|755|600|file|WORK/owner/settings: is owned by nobody, not by root or the user root; fix: chown root WORK/owner/settings
a folder of another user|downer|755|600|folder|WORK/downer/settings: its folder WORK/downer is owned by nobody, not by root or the user root; fix: use a path in a folder no one else may change, not in WORK/downer
a link of another user|lowner|755|600|link|its symbolic link WORK/lowner/link is owned by nobody
EOF

# A folder above that others may write, two levels up; a link whose
# target lies in such a folder.
write "$work/up/a/b" 600
chmod 777 "$work/up"
refused "a folder two levels up" "its folder $work/up may be changed" "$work/up/a/b/settings"
ln -s "$work/up/a/b/settings" "$work/m600/to-up"
refused "a link to a file below a folder others may write" "its folder $work/up may be changed" "$work/m600/to-up"
chmod 755 "$work/up"
# A relative path is walked from the current folder's real path.
(cd "$work/up/a" && chmod 777 "$work/up" && run b/settings && chmod 755 "$work/up")
if [ "$rc" != 2 ] || ! grep -qF "its folder $work/up may be changed" "$work/err"; then
  fail "a relative path below a folder others may write (exit $rc)"
fi

# The event handler's program and its folders; a program found in PATH.
mkdir "$work/bin"
printf '#!/bin/sh\ntouch "%s/PWNED"\nexec cat > /dev/null\n' "$work" > "$work/bin/handler"
chmod 755 "$work/bin/handler"
handler_file() {
  printf 'EventHandler = %s --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n' \
    "$1" > "$work/m600/settings"
  chmod 600 "$work/m600/settings"
}
# handler_refused WHAT EXPECTED: the settings of handler_file refused, and
# the handler's other arguments shown nowhere.
handler_refused() {
  refused "$1" "$2" "$work/m600/settings"
  if grep -q S3cretPassw0rd "$work/err" "$work/log"; then fail "$1: the handler's other arguments were shown"; fi
}
handler_file "$work/bin/handler"
accepted "a handler no one else may change" "$work/m600/settings"
chmod 775 "$work/bin/handler"
refused "a handler its group may change" \
  "$work/m600/settings: line 1: EventHandler: the event handler's program $work/bin/handler: its group or others may change it (mode 0775)" \
  "$work/m600/settings"
chmod 755 "$work/bin/handler"
chmod 777 "$work/bin"
handler_refused "a handler in a folder others may write" \
  "EventHandler: the event handler's program $work/bin/handler: its folder $work/bin may be changed"
chmod 755 "$work/bin"
handler_file touch
sed -i "s|--password S3cretPassw0rd|$work/PWNED|" "$work/m600/settings"
accepted "a handler found in PATH" "$work/m600/settings"

# What the event handler's words make run besides its program: a script
# given to an interpreter, a program given to env (by its path, or by a
# name env finds on PATH), a script's "#!" interpreter (and that one's
# own), a "#!" line's argument: each under the program's rule. A word that
# names nothing must name it in a folder no one else may change (no race
# needed: the check refuses what another user could make); a folder given
# must be one no one else may change. One row each: what, the command
# (after "PATH=LIST " the PATH it runs with, before the launcher's own),
# what is expected ("ok", or the text of the refusal).
mkdir "$work/open" "$work/theirs" "$work/sticky" "$work/rsticky"
for d in bin open theirs sticky rsticky; do
  printf '#!/bin/sh\ntouch "%s/PWNED"\nexec cat > /dev/null\n' "$work" > "$work/$d/run.sh"
  chmod 755 "$work/$d/run.sh"
done
# A program env finds by its name on PATH.
cp "$work/bin/run.sh" "$work/bin/kro-trust-run"
cp "$work/bin/run.sh" "$work/open/kro-trust-run"
cp "$work/bin/run.sh" "$work/bin/theirs.sh"
cp "$(command -v sh)" "$work/open/sh"
script() {
  printf '#!%s\ntouch "%s/PWNED"\nexec cat > /dev/null\n' "$2" "$work" > "$work/bin/$1"
  chmod 755 "$work/bin/$1"
}
script via-open "$work/open/sh"
script via-via "$work/bin/via-open"
script via-env "/usr/bin/env $work/open/run.sh"
script via-env-name "/usr/bin/env kro-trust-run"
script via-missing "/bin/sh $work/open/race.sh"
# A file of arguments (read after "@"), another user's where others may
# write its folder.
printf -- '-wrapper\n' > "$work/bin/more.args"
cp "$work/bin/more.args" "$work/open/more.args"
# A perl handler whose "use strict" loads strict.pm from the folders -I
# and PERL5LIB name first; another user's would run as the handler.
printf 'use strict;\nopen(my $f, ">", "%s/PWNED") or die;\nclose($f);\n1 while <STDIN>;\n' "$work" > "$work/bin/h.pl"
printf 'open(my $f, ">", "%s/EVIL"); 1;\n' "$work" > "$work/open/strict.pm"
ln -s "$work/open" "$work/bin/to-open"
chmod 777 "$work/open"
chmod 1777 "$work/sticky" "$work/rsticky"
if $root; then
  chown "$other" "$work/theirs" "$work/bin/theirs.sh" "$work/sticky"
fi
while IFS='|' read -r name command expected; do
  [ -n "$name" ] || continue
  case $name in
    *"another user"*|*"not owned by root"*|*"owned by root"*)
      if ! $root; then
        echo "skipped: $name: giving a file or folder to another user, or to root, needs root (chown)"
        continue
      fi ;;
  esac
  saved_path=$PATH
  case $command in
    PATH=*)
      row_path=${command%% *}
      PATH=$(spelled "${row_path#PATH=}"):$PATH
      command=${command#* } ;;
  esac
  handler_file "$(spelled "$command")"
  if [ "$expected" = ok ]; then
    accepted "$name" "$work/m600/settings"
  else
    handler_refused "$name" "$(spelled "$expected")"
  fi
  PATH=$saved_path
done <<EOF
an interpreter with a script no one else may change|/bin/sh WORK/bin/run.sh|ok
a script run by the interpreter its #! line names|WORK/bin/run.sh|ok
a script in a sticky folder owned by root|/bin/sh WORK/rsticky/run.sh|ok
a device given|/usr/bin/env WORK/bin/run.sh /dev/null|ok
a folder given no one else may change|/bin/sh WORK/bin/run.sh WORK/bin|ok
a file to make in a folder no one else may change|/bin/sh WORK/bin/run.sh WORK/bin/new-file|ok
env with a name it finds on PATH in a folder no one else may change|PATH=WORK/bin /usr/bin/env kro-trust-run|ok
a #! env with a name it finds on PATH in a folder no one else may change|PATH=WORK/bin WORK/bin/via-env-name|ok
a folder given that others may write|/bin/sh WORK/bin/run.sh WORK/open|the event handler's argument 2 WORK/open: its group or others may change it (mode 0777)
a script not there yet in a folder others may write|/bin/sh WORK/open/race.sh|EventHandler: the event handler's argument 1: its folder WORK/open may be changed by its group or others (mode 0777)
a script not there yet below a folder others may write|/bin/sh WORK/open/new/race.sh|EventHandler: the event handler's argument 1: its folder WORK/open may be changed
a script not there yet in a sticky folder owned by root|/bin/sh WORK/rsticky/race.sh|EventHandler: the event handler's argument 1: names nothing in its folder WORK/rsticky, which its group or others may change (mode 1777)
a #! line's argument not there yet in a folder others may write|WORK/bin/via-missing|the event handler's program WORK/bin/via-missing: its interpreter's argument WORK/open/race.sh: its folder WORK/open may be changed
env with a name it finds on PATH in a folder others may write|PATH=WORK/open:WORK/bin /usr/bin/env kro-trust-run|the event handler's program /usr/bin/env: where env looks for its program on PATH, WORK/open/kro-trust-run: its folder WORK/open may be changed
a #! env with a name it finds on PATH in a folder others may write|PATH=WORK/open WORK/bin/via-env-name|its interpreter /usr/bin/env: where env looks for its program on PATH, WORK/open/kro-trust-run: its folder WORK/open may be changed
env with a name looked for first in a folder others may write|PATH=WORK/open/none:WORK/bin /usr/bin/env kro-trust-run|the event handler's program /usr/bin/env: where env looks for its program on PATH, WORK/open/none/kro-trust-run: its folder WORK/open may be changed
env with a name it finds nowhere on PATH|PATH=WORK/bin /usr/bin/env kro-trust-nowhere|the event handler's program /usr/bin/env: env finds no program kro-trust-nowhere on PATH
an interpreter with a script in a folder others may write|/bin/sh WORK/open/run.sh|WORK/m600/settings: line 1: EventHandler: the event handler's argument 1 WORK/open/run.sh: its folder WORK/open may be changed by its group or others (mode 0777)
env with a program in a folder others may write|/usr/bin/env WORK/open/run.sh|EventHandler: the event handler's program /usr/bin/env: the program env runs WORK/open/run.sh: its folder WORK/open may be changed
a #! interpreter in a folder others may write|WORK/bin/via-open|EventHandler: the event handler's program WORK/bin/via-open: its interpreter WORK/open/sh: its folder WORK/open may be changed
a #! interpreter whose own #! interpreter is there|WORK/bin/via-via|the event handler's program WORK/bin/via-via: its interpreter WORK/bin/via-open: its interpreter WORK/open/sh: its folder WORK/open may be changed
a #! line whose argument is there|WORK/bin/via-env|the event handler's program WORK/bin/via-env: its interpreter /usr/bin/env: the program env runs WORK/open/run.sh: its folder WORK/open may be changed
a script of another user|/bin/sh WORK/bin/theirs.sh|the event handler's argument 1 WORK/bin/theirs.sh: is owned by OTHER, not by root or the user root; fix: chown root WORK/bin/theirs.sh
a script in a folder of another user|/bin/sh WORK/theirs/run.sh|the event handler's argument 1 WORK/theirs/run.sh: its folder WORK/theirs is owned by OTHER, not by root or the user root; fix: use a path in a folder no one else may change, not in WORK/theirs
a script in a sticky folder others may write, not owned by root|/usr/bin/env WORK/sticky/run.sh|the program env runs WORK/sticky/run.sh: its folder WORK/sticky is owned by OTHER
a path after "=" no one else may change|WORK/bin/run.sh --opt=WORK/bin/x|ok
a path after "=" in a folder others may write|WORK/bin/run.sh --opt=WORK/open/x|the event handler's argument 1 (a path within it): its folder WORK/open may be changed by its group or others (mode 0777)
a loader's preload in a folder others may write|/usr/bin/env LD_PRELOAD=WORK/open/evil.so WORK/bin/run.sh|the event handler's argument 1 (a path within it): its folder WORK/open may be changed
a short option's folder no one else may change|/usr/bin/perl -IWORK/bin WORK/bin/h.pl|ok
a short option's folder others may write|/usr/bin/perl -IWORK/open WORK/bin/h.pl|the event handler's argument 1 (a path within it) WORK/open: its group or others may change it (mode 0777)
a loader's list no one else may change|/usr/bin/env LD_LIBRARY_PATH=WORK/bin:/usr/lib WORK/bin/run.sh|ok
a loader's list with a folder others may write|/usr/bin/env LD_LIBRARY_PATH=WORK/bin:WORK/open WORK/bin/run.sh|the event handler's argument 1 (a path within it) WORK/open: its group or others may change it
PERL5LIB no one else may change|/usr/bin/env PERL5LIB=WORK/bin /usr/bin/perl WORK/bin/h.pl|ok
PERL5LIB with a folder others may write|/usr/bin/env PERL5LIB=WORK/bin:WORK/open /usr/bin/perl WORK/bin/h.pl|the event handler's argument 1 (a path within it) WORK/open: its group or others may change it
PYTHONPATH with a folder below one others may write|/usr/bin/env PYTHONPATH=WORK/open/lib:WORK/bin WORK/bin/run.sh|the event handler's argument 1 (a path within it): its folder WORK/open may be changed
a loader's list with a token the loader expands|/usr/bin/env LD_LIBRARY_PATH=\$ORIGIN/lib WORK/bin/run.sh|the event handler's argument 1: the loader expands a "\$" in LD_LIBRARY_PATH (\$ORIGIN, \$LIB, \$PLATFORM) to a folder the check cannot know; fix: write each path in full
a word read from where env --chdir moves|/usr/bin/env -C WORK/bin /bin/sh to-open/race.sh|the event handler's program /usr/bin/env: its argument 4 read from WORK/bin (where --chdir moves it): its folder WORK/open may be changed
a response file after "@" no one else may change|WORK/bin/run.sh @WORK/bin/more.args --data=@WORK/bin/more.args|ok
a response file after "@" in a folder others may write|WORK/bin/run.sh @WORK/open/more.args|the event handler's argument 1 (a path within it) WORK/open/more.args: its folder WORK/open may be changed by its group or others (mode 0777)
a response file after "=@" in a folder others may write|WORK/bin/run.sh --data=@WORK/open/more.args|the event handler's argument 1 (a path within it) WORK/open/more.args: its folder WORK/open may be changed
a relative response file after "@" read from the current folder|WORK/bin/run.sh @open/more.args|the event handler's argument 1 (a path within it) open/more.args: its folder WORK/open may be changed
EOF

# An empty entry of a list is the current folder, to the loader and to
# execvp: from one others may write, refused (the command holds no other
# word read from there).
printf 'EventHandler = %s/bin/run.sh %s/bin/:\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n' \
  "$work" "$work" > "$work/m600/settings"
cd "$work/open"
refused "an empty entry of a list read from a folder others may write" \
  "the event handler's argument 1 (a path within it) .: its group or others may change it (mode 0777)" \
  "$work/m600/settings"
cd "$work"
# The fix a refusal gives never changes a folder others share: a word that
# names nothing in /tmp (sticky, root's), a PATH through it, a relative
# word read from /tmp as the current folder. One row each: what, the
# folder kro-host starts in, the command, how the refusal ends.
if [ "$(stat -c %a:%u /tmp)" = 1777:0 ]; then
  while IFS='|' read -r name start command expected; do
    [ -n "$name" ] || continue
    handler_file "$(spelled "$command")"
    cd "$(spelled "$start")"
    handler_refused "$name" "$(spelled "$expected")"
    cd "$work"
    if grep -q 'chmod\|chown' "$work/err"; then fail "$name: the fix changes a folder"; fi
  done <<EOF
a script not there in /tmp|WORK|/bin/sh /tmp/kro-trust-none.sh|names nothing in its folder /tmp, which its group or others may change (mode 1777): what a command names must be there, or its folder one no one but its owner may write; fix: use a path in a folder no one else may change, not in /tmp
/tmp given as a folder|WORK|WORK/bin/run.sh /tmp|the event handler's argument 1 /tmp: its group or others may change it (mode 1777): no one but its owner may write what the event handler is given; fix: use a path in a folder no one else may change, not in /tmp
env's PATH through /tmp|WORK|/usr/bin/env PATH=/tmp:/usr/bin kro-trust-none|where env looks for its program on PATH, /tmp/kro-trust-none: names nothing in its folder /tmp
a relative word read from /tmp|/tmp|WORK/bin/run.sh|the event handler's argument 1: names nothing in its folder /tmp, which its group or others may change (mode 1777): what a command names must be there, or its folder one no one but its owner may write; fix: start kro-host from a folder no one else may change, or use an absolute path in such a folder, not in /tmp
EOF
else
  echo "skipped: the fix for /tmp: /tmp is not sticky and root's here"
fi
chmod 755 "$work/open"

# As a user (root makes the files): a program of root's that the user may
# run but not read runs, through the descriptor it was checked by; a script
# so made does not (no "#!" line could be checked: the kernel runs none
# through a descriptor, and its interpreter could not read it anyway).
if $root; then
  command -v setpriv > /dev/null || { echo "FAIL: setpriv is not installed"; exit 1; }
  user=$work/user
  mkdir "$user"
  printf '#!/bin/sh\ntouch "%s/started"\n' "$user" > "$user/fake"
  chmod 755 "$user/fake"
  cp "$(command -v touch)" "$work/bin/touch-0711"
  printf '#!/bin/sh\ntouch "%s/PWNED"\n' "$user" > "$work/bin/script-0711"
  chmod 711 "$work/bin/touch-0711" "$work/bin/script-0711"
  chown -R "$other:$other" "$user"
  # as_user WHAT PROGRAM EXPECTED: the launcher as the user with PROGRAM
  # as its event handler; "ok", or the text of the refusal.
  as_user() {
    printf 'EventHandler = %s %s/PWNED\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n' \
      "$2" "$user" > "$user/settings"
    chown "$other:$other" "$user/settings"
    rm -f "$user/started" "$user/PWNED"
    rc=0
    setpriv --reuid="$other" --regid="$other" --clear-groups "$host" --exe "$user/fake" --log "$user/log" \
      --settings "$user/settings" sftp < /dev/null > /dev/null 2> "$work/err" || rc=$?
    if [ "$3" = ok ]; then
      [ "$rc" = 0 ] && [ -e "$user/started" ] && [ -e "$user/PWNED" ] || fail "$1 was not run (exit $rc)"
    elif [ "$rc" != 2 ] || ! grep -qF -- "$3" "$work/err" || [ -e "$user/started" ] || [ -e "$user/PWNED" ]; then
      fail "$1: exit $rc; expected: $3"
    fi
  }
  as_user "a program of mode 0711 run as a user" "$work/bin/touch-0711" ok
  as_user "a script of mode 0711 run as a user" "$work/bin/script-0711" \
    "cannot start the event handler $work/bin/script-0711: No such file or directory (it cannot be read"
else
  echo "skipped: a program of mode 0711 run as a user: making root's program and running as a user needs root"
fi

# The plug-in folder and the module files its mounts name.
mkdir "$work/plugins"
: > "$work/plugins/mod.so"
printf 'PluginFolder = %s\nEventHandler = /usr/bin/touch %s/PWNED\nProvider = mod.so\n    MountPath = /p\n    MountMode = List\n' \
  "$work/plugins" "$work" > "$work/m600/settings"
chmod 600 "$work/m600/settings"
accepted "a plug-in folder no one else may change" "$work/m600/settings"
chmod 777 "$work/plugins"
refused "a plug-in folder others may write" \
  "$work/m600/settings: line 1: PluginFolder: $work/plugins: its group or others may change it (mode 0777)" \
  "$work/m600/settings"
chmod 1777 "$work/plugins"
refused "a sticky plug-in folder others may write" \
  "$work/plugins: its group or others may change it (mode 1777): no one but its owner may write the plug-in folder; fix: use a path in a folder no one else may change, not in $work/plugins" \
  "$work/m600/settings"
chmod 755 "$work/plugins"
chmod 666 "$work/plugins/mod.so"
refused "a plug-in module others may write" \
  "line 3 (Provider): $work/plugins/mod.so: its group or others may change the plug-in module (mode 0666); fix: chmod go-w $work/plugins/mod.so" \
  "$work/m600/settings"
# A module named by its absolute path in the drive's form (C is "/"),
# "." and ".." resolved, beside the folder in that form: the file of the
# folder the name leads to is checked the same way.
winmod="C:$(printf '%s' "$work/plugins/mod.so" | tr / '\\')"
for name in "$winmod" "$winmod\\." "${winmod%\\mod.so}\\x\\..\\mod.so"; do
  printf 'PluginFolder = %s\nEventHandler = /usr/bin/touch %s/PWNED\nProvider = %s\n    MountPath = /p\n    MountMode = List\n' \
    "${winmod%\\mod.so}" "$work" "$name" > "$work/m600/settings"
  chmod 666 "$work/plugins/mod.so"
  refused "a plug-in module others may write, named by its path" \
    "line 3 (Provider): $work/plugins/mod.so: its group or others may change the plug-in module (mode 0666)" \
    "$work/m600/settings"
  chmod 644 "$work/plugins/mod.so"
  accepted "a plug-in module no one else may change, named by its path" "$work/m600/settings"
done

# Every wrong start under sshd: the client's line names what is wrong, no
# path of the server; the log has the whole line. One row each: the text
# the client's line holds, a bar, the mode of the settings file WORK/s, a
# bar, its text ("-" for none), a bar, the options (blanks between them,
# \ooo for a byte).
: > "$work/empty"
chmod 600 "$work/empty"
: > "$work/file"
mkdir "$work/d/$(printf '\377')"
while IFS='|' read -r said mode text options; do
  [ -n "$said" ] || continue
  if [ "$text" != - ]; then
    printf '%b' "$(spelled "$text")" > "$work/s"
    chmod "$mode" "$work/s"
  fi
  # shellcheck disable=SC2046
  set -- $(printf '%b' "$(spelled "$options")")
  rm -f "$work/log" "$work/started" "$work/PWNED"
  rc=0
  SSH_CONNECTION="192.0.2.7 50000 192.0.2.1 22" \
    "$host" --exe "$work/fake" --log "$work/log" "$@" < /dev/null > /dev/null 2> "$work/err" || rc=$?
  if [ "$rc" != 2 ] || [ "$(wc -l < "$work/err")" != 1 ] || ! grep -qF -- "kro-host: $said" "$work/err" ||
     grep -qF "$work" "$work/err" || grep -q S3cret "$work/err" || [ -e "$work/started" ] || [ -e "$work/PWNED" ]; then
    fail "under sshd: $options -> exit $rc; expected \"$said\" and no server path"
  elif ! grep -qF "$work" "$work/log" || grep -q S3cret "$work/log"; then
    fail "under sshd: $options: the log lacks the whole line"
    cat "$work/log"
  fi
done <<EOF2
--settings: cannot be read: No such file or directory|600|-|--settings WORK/none sftp
--settings: its group or others may change it|666|Provider = StrellKroNull\n    MountPath = /\n|--settings WORK/s sftp
--settings: the file is empty|600|-|--settings WORK/empty sftp
--settings: is a folder, not a file|600|-|--settings WORK/d sftp
--settings: line 2: not accepted|600|Provider = StrellKroNull\n\tMountPath = /\n|--settings WORK/s sftp
--settings: line 4: not accepted|600|Provider = StrellKroWin\n    MountPath = /\n    RootPath = WORK/d\n    MountMod = List\n|--settings WORK/s sftp
--settings: line 4 (MountMode): not accepted|600|Provider = StrellKroWin\n    MountPath = /\n    RootPath = WORK/d\n    MountMode = List,Nope\n|--settings WORK/s sftp
--settings: line 3 (RootPath): the user's folder is not available|600|Provider = StrellKroWin\n    MountPath = /\n    RootPath = WORK/gone\n    MountMode = List\n|--settings WORK/s sftp
--settings: line 1 (EventHandler): cannot start the event handler: No such file or directory|600|EventHandler = WORK/gone/handler --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n|--settings WORK/s sftp
--settings: line 1 (EventHandler): cannot start the event handler: Permission denied|600|EventHandler = WORK/file --password S3cretPassw0rd\nProvider = StrellKroEv\n    MountPath = /ev\n    Index = 0\n    MountMode = List\n|--settings WORK/s sftp
--settings: line 7 (MountMode): not accepted|600|Provider = StrellKroSftp\n    MountPath = /\n    Ssh\n        Host = h\n        AuthMethod = Password\n            Password = S3cret\n    MountMode = List,Nope\n|--settings WORK/s sftp
--settings: the file holds a secret and its group or others may read it|644|Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = h\n        AuthMethod = Password\n            Password = S3cret\n|--settings WORK/s sftp
--root: the user's folder is not available|600|-|--root WORK/gone sftp
--root: not accepted|600|-|--root WORK/d/\0377 sftp
--mount: not accepted|600|-|--mount /a=WORK/d:rx sftp
--home: the user's folder is not available|600|-|--root WORK/d --home /gone sftp
--trace-dir: not accepted|600|-|--root WORK/d --trace ff --trace-dir WORK/gone sftp
--trace-dir: not accepted|600|-|--root WORK/d --trace ff --trace-dir WORK/d/\0377 sftp
--home: the user's folder is not available|600|Provider = StrellKroWin\n    MountPath = /\n    RootPath = WORK/d\n    MountMode = List\n|--settings WORK/s --home /gone sftp
--home: not accepted|600|-|--root WORK/d --home /../WORK sftp
EOF2
[ "$failures" = 0 ] || exit 1
echo "settings trust: ok"

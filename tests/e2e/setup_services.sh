#!/usr/bin/env bash
# scripts/setup's install step, run in private copies of the machine (an
# overlay over /, in private mount, process and network namespaces, at
# runlevel 2, where invoke-rc.d starts a package's service where the policy
# lets it), so that the machine does not change.
#   setup_services.sh SOURCE_DIR peers
# The test peers that run daemons (sshd, ProFTPD, Debian's proxies, the
# Kerberos KDC and its admin server, and any other package of setup's lists
# with a service), forgotten by the copy (purged, and their services' state
# gone) and installed again by setup's install function from packages
# rebuilt out of their installed files and maintainer scripts (which enable
# their services again, as checked, and start them),
# with a package of the test's own whose daemon ends only at its second
# stop, under a policy-rc.d of the machine's own that lets services start:
# the policy stays byte for byte, the services start, and setup disables
# them and stops them, asking again until they have ended.
#   setup_services.sh SOURCE_DIR cuts
# Two packages of the test's own whose scripts enable and start their
# init scripts' daemons, installed by setup's install step on a machine
# without a policy-rc.d: whole (setup's own policy answers 101 while they
# install, and goes), and cut short: killed at once with its whole process
# group (as by SIGKILL, the OOM killer or a power cut) after it recorded
# what it installs and before dpkg runs, while dpkg configures, and after
# dpkg ended; and interrupted (SIGINT to the group, as by Ctrl-C) while
# dpkg configures. Each cut is checked to have left what it names (setup's
# policy, its record, packages half installed), then setup's install step
# runs again: it removes the policy left behind, saying so, finishes the
# install and quiets the services of what the cut run installed. Also: a
# policy that an earlier version of setup left behind is removed, and so
# is a twin of it that a run cut while writing it left (empty or partly
# written; a file of that form that is not setup's stays); and the wait
# for stopped daemons fails where root cannot list another user's
# processes (without CAP_SYS_PTRACE, as in a container), rather than take
# what it cannot see for ended; and where /var/lib/kro-setup is a link,
# another user's or one others may change, setup refuses to install,
# recording nothing.
# Afterwards no unit of the packages is linked into a target, no init
# script of theirs starts in a runlevel, none of their daemons runs (none
# started while setup's policy was in place), and setup left no policy,
# twin or record.
# Exit 77 (skipped) where that copy cannot be made (not root, no
# namespaces here) or a peer is missing; under CI=true each is a failure.
set -euo pipefail

failures=0
fail() {
  local f
  echo "FAIL: $what: $*"
  for f in "$work"/setup*.out; do
    [ ! -e "$f" ] || sed "s/^/  ${f##*/}: /" "$f"
  done
  failures=$((failures + 1))
}
# Judges a copy by WORK/found: "setup: RC", then one line a fault.
judge() {
  if ! grep -q '^setup: 0$' "$work/found" 2> /dev/null; then
    fail "setup failed ($(head -1 "$work/found" 2> /dev/null))"
    { grep -iE -B3 "error|fail" "$work"/install.log 2> /dev/null || :; } | sed 's/^/  dpkg: /'
    return 0
  fi
  if grep -v '^setup: ' "$work/found" > "$work/wrong"; then
    fail "afterwards:"
    sed 's/^/  /' "$work/wrong"
  fi
}

# Runs a script in a private copy of the machine:
#   copy LOWER LAYER SCRIPT ARG...
# an overlay of LOWER (folders separated by colons, the first on top) with
# its changes in WORK/layer/LAYER; SCRIPT runs in it as "bash SCRIPT WORK
# ARG...", with no policy-rc.d and no folder of setup's own (as on a fresh
# machine), at runlevel 2 and without systemd (as in a container). The manual pages index is rebuilt by no trigger there (it
# takes long).
copy() { unshare -m -p -n -f --propagation private bash "$0" --copy "$work" "$@" < /dev/null; }
if [ "${1:-}" = --copy ]; then
  work=$2 lower=$3 layer=$work/layer/$4 script=$5
  shift 5
  root=$layer.root
  mkdir -p "$layer/upper" "$layer/work" "$root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$layer/upper,workdir=$layer/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mkdir -p "$root/run/lock" "$root$work"
  mount --bind "$work" "$root$work"
  exec chroot "$root" /bin/bash -c '
    set -eu
    rm -f /usr/sbin/policy-rc.d /usr/sbin/runlevel /var/lib/man-db/auto-update
    rm -rf /var/lib/kro-setup
    printf "#!/bin/sh\necho \"N 2\"\n" > /usr/sbin/runlevel
    chmod 755 /usr/sbin/runlevel
    exec bash "$@"' bash "$script" "$work" "$@"
fi

# The peers, in one copy.
run_peers() {
  what="the peers, with a policy-rc.d of the machine's own that lets services start"
  rm -f "$work/found" "$work/asked"
  copy / peers "$work/peers.sh" "$@" || { fail "the private copy of the machine failed"; return 0; }
  judge
  # The machine's policy let the peers' scripts start their services:
  # setup had something to stop, the slow daemon too (invoke-rc.d asks
  # with the runlevel). And the copy forgot them well enough for their
  # scripts to enable them again (an init script asked to start has its
  # start links; the main peers' units are linked into a target): setup
  # had something to disable.
  local p
  for p in ssh proftpd tinyproxy kro-test-slow-daemon; do
    grep -q "^$p start 2$" "$work/asked" 2> /dev/null || fail "$p was not asked to start"
  done
  for p in $(awk '$2 == "start" { print $1 }' "$work/asked" 2> /dev/null); do
    grep -q "^/etc/rc2\.d/S[0-9][0-9]$p$" "$work/enabled" || fail "the scripts of $p did not enable it"
  done
  for p in ssh proftpd tinyproxy; do
    grep -q "^/etc/systemd/system/multi-user\.target\.wants/$p\.service$" "$work/enabled" ||
      fail "the scripts of $p.service did not enable it"
  done
}

# The cases of the test's own packages, one a line: where the first run is
# cut ("-": it is not), by which signal, what the cut run must have left
# (setup's policy or none, its record of what it installs or none, then
# the two packages' dpkg states, "-" for nothing installed), what the case
# is.
run_cuts() {
  local at sig left
  while IFS='|' read -r at sig left what; do
    rm -f "$work"/found "$work"/answer "$work"/cut* "$work"/setup*.out "$work"/install.log
    copy / "cut-$at-$sig" "$work/own-cases.sh" "$at" "$sig" || { fail "the private copy of the machine failed"; continue; }
    [ ! -e "$work/cut-found" ] || fail "$(cat "$work/cut-found")"
    if [ "$left" != - ]; then
      [ "$(cat "$work/cut-left" 2> /dev/null)" = "$left" ] ||
        fail "the cut run left '$(cat "$work/cut-left" 2> /dev/null)', not '$left': it was not cut where the case says"
      [ "${left%% *}" != policy ] || grep -q "^setup: removed /usr/sbin/policy-rc.d," "$work/setup2.out" ||
        fail "the next run did not say that it removed the policy left behind"
    fi
    if [ "$at" = - ]; then
      [ "$(cat "$work/answer" 2> /dev/null)" = 101 ] ||
        fail "while the packages installed, the policy answered '$(cat "$work/answer" 2> /dev/null)', not 101"
    fi
    judge
  done <<'ROWS'
-|-|-|installed whole, with no policy-rc.d on the machine
before|KILL|policy record - -|killed after recording what it installs, before dpkg runs
dpkg|KILL|policy record ii iF|killed while dpkg configures
after|KILL|policy record ii ii|killed after dpkg ended
dpkg|INT|none record ii iF|interrupted while dpkg configures
oldpolicy|-|policy|a policy that an earlier version of setup left behind
twin|-|-|a twin of the policy that a run cut while it wrote it left
unlisted|-|-|the wait for stopped daemons where root cannot list the processes of another user
statelink|-|-|/var/lib/kro-setup a link to a folder
stateuser|-|-|/var/lib/kro-setup a folder of another user's
statewritable|-|-|/var/lib/kro-setup a folder of root's that others may change
ROWS
}

# The copies, each in namespaces of its own, inside one mount namespace
# that holds their layers: setup_services.sh --copies WORK MODE ARG...
if [ "${1:-}" = --copies ]; then
  work=$2 mode=$3
  shift 3
  mkdir -p "$work/layer"
  mount -t tmpfs tmpfs "$work/layer"
  "run_$mode" "$@"
  [ "$failures" = 0 ]
  exit
fi

src=$(cd "$1" && pwd)
mode=${2:-peers}
. "$src/tests/e2e/peer.sh"
[ "$(id -u)" = 0 ] || peer_missing "needs root for a private copy of the machine"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/probe"
unshare -m -p -n -f --propagation private sh -c 'mount -t tmpfs tmpfs "$1" && mkdir "$1/u" "$1/w" "$1/r" &&
  mount -t overlay overlay -o "lowerdir=/,upperdir=$1/u,workdir=$1/w" "$1/r"' sh "$work/probe" 2> /dev/null ||
  peer_missing "no overlay over / in private mount, process and network namespaces here"
cp "$src/scripts/setup" "$work/setup"
mkdir "$work/debs" "$work/own"

# The test's own packages, each with an init script (Default-Start 2-5)
# that its postinst enables and starts as a package's script does:
#   own_package NAME RUN [POSTINST-HEAD]
# RUN is what its daemon (a file of the package, as a daemon is) runs; a
# start leaves /run/NAME.started, which shows a start that a policy should
# have refused. POSTINST-HEAD comes first in its postinst.
own_package() {
  local name=$1 run=$2 head=${3:-} d=$work/pkg/$1
  mkdir -p "$d/DEBIAN" "$d/etc/init.d" "$d/usr/lib/$name"
  cp /bin/bash "$d/usr/lib/$name/daemon"
  printf '%s\n' "$run" > "$d/usr/lib/$name/run"
  cat > "$d/etc/init.d/$name" <<INIT
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $name
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: a daemon of the test's own
### END INIT INFO
pidfile=/run/$name.pid
case "\$1" in
  start)
    touch /run/$name.started
    /usr/lib/$name/daemon /usr/lib/$name/run < /dev/null > /dev/null 2>&1 &
    echo \$! > \$pidfile ;;
  stop)
    [ ! -f \$pidfile ] || kill "\$(cat \$pidfile)" 2> /dev/null || rm -f \$pidfile ;;
esac
exit 0
INIT
  printf '#!/bin/sh\nset -e\n%s\nif [ "$1" = configure ]; then\n  update-rc.d %s defaults > /dev/null\n  invoke-rc.d %s start || exit 1\nfi\n' \
    "$head" "$name" "$name" > "$d/DEBIAN/postinst"
  printf '#!/bin/sh\nset -e\n[ "$1" != purge ] || update-rc.d %s remove > /dev/null\n' "$name" > "$d/DEBIAN/postrm"
  chmod 755 "$d/etc/init.d/$name" "$d/DEBIAN/postinst" "$d/DEBIAN/postrm"
  printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: tests <tests@localhost>\nDescription: a daemon of the test'"'"'s own\n' \
    "$name" > "$d/DEBIAN/control"
  dpkg-deb -Znone --build "$d" "$work/own/$name.deb" > /dev/null
}
# A daemon that ends only at its second TERM: its first stop does not
# take, as where a daemon was started a moment before and its stop found
# no pid yet. Where the policy lets it start, setup must ask its stop again
# and wait until it has ended.
own_package kro-test-slow-daemon 'terms=0
trap '"'"'terms=$((terms + 1)); [ "$terms" -lt 2 ] || exit 0'"'"' TERM
while :; do sleep 0.1; done'
# The package whose postinst cuts the install short where the case asks
# (WORK/cut names the signal; it is used once): it signals setup's whole
# process group, as a power cut or the OOM killer ends it (KILL), or as
# Ctrl-C interrupts it (INT). dpkg configures it after the slow daemon's
# package (in the order given), so that one is installed and one half.
own_package kro-test-zcut 'trap "exit 0" TERM
while :; do sleep 0.1; done' \
  "if [ \"\$1\" = configure ] && [ -e $work/cut ]; then sig=\$(cat $work/cut); rm -f $work/cut; kill -s \"\$sig\" 0; sleep 30; fi"

# What a copy finds afterwards, in WORK/found:
#   check_copy WORK OWN-POLICY PKG...; OWN-POLICY is the machine's own
# policy-rc.d, "-" for none (where none of their services may start).
cat > "$work/check.sh" <<'SCRIPT'
check_copy() {
  local work=$1 own=$2 p f l
  shift 2
  for p in "$@"; do
    dpkg-query -W -f="\${db:Status-Abbrev} $p\n" "$p" | grep -q "^ii" || echo "not installed: $p" >> "$work/found"
    dpkg-query -L "$p" | while read -r f; do
      case $f in
        /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket)
          for l in /etc/systemd/system/*.wants/"${f##*/}" /etc/systemd/system/*.requires/"${f##*/}"; do
            [ ! -L "$l" ] || echo "enabled: $l" >> "$work/found"
          done ;;
        /etc/init.d/*)
          for l in /etc/rc[2345].d/S[0-9][0-9]"${f##*/}"; do
            [ ! -L "$l" ] || echo "enabled: $l" >> "$work/found"
          done
          [ "$own" != - ] || [ ! -e "/run/${f##*/}.started" ] || echo "started: ${f##*/}" >> "$work/found" ;;
      esac
    done
  done
  # A process that has ended and is not yet reaped (state Z) runs no more.
  ps -e -o stat=,comm= > "$work/ps"
  awk '$1 !~ /^Z/ && $2 != "bash" && $2 != "ps" { print "running: " $2 }' "$work/ps" >> "$work/found"
  if [ "$own" = - ]; then
    [ ! -e /usr/sbin/policy-rc.d ] || echo "left: /usr/sbin/policy-rc.d" >> "$work/found"
  else
    cmp -s "$own" /usr/sbin/policy-rc.d || echo "changed: /usr/sbin/policy-rc.d" >> "$work/found"
  fi
  for f in /usr/sbin/policy-rc.d.* /var/lib/kro-setup/installing*; do
    [ ! -e "$f" ] || echo "left: $f" >> "$work/found"
  done
}
SCRIPT

# Setup's install step in a copy, with the test's own packages as what is
# missing (installed by dpkg -i), cut where WORK/cut-at says (once):
#   bash main-step.sh WORK PKG...
cat > "$work/main-step.sh" <<'SCRIPT'
work=$1
shift
. "$work/setup"
own_plan() { printf '%s\n' "$@"; }
own_install() {
  local at p debs=() rc=0
  at=$(cat "$work/cut-at" 2> /dev/null || :)
  rm -f "$work/cut-at"
  [ "$at" != before ] || kill -KILL 0
  for p; do debs+=("$work/own/$p.deb"); done
  dpkg -i "${debs[@]}" >> "$work/install.log" 2>&1 || rc=$?
  # What the policy answers meanwhile, asked as invoke-rc.d asks it.
  { /usr/sbin/policy-rc.d kro-test-slow-daemon start > /dev/null 2>&1; echo "$?"; } > "$work/answer" || :
  [ "$at" != after ] || kill -KILL 0
  return "$rc"
}
install_packages own_plan own_install "$@"
SCRIPT

# A case of the test's own packages, in its copy: bash own-cases.sh WORK AT SIG
cat > "$work/own-cases.sh" <<'SCRIPT'
work=$1 at=$2 sig=$3
. "$work/check.sh"
pkgs=(kro-test-slow-daemon kro-test-zcut)
case $at in
  -) ;;
  oldpolicy)
    # What an earlier version left: its policy, linked to its twin.
    printf '#!/bin/sh\n# scripts/setup is installing packages: their services are not started.\nexit 101\n' > /usr/sbin/policy-rc.d.kro-Ab12Cd
    chmod 755 /usr/sbin/policy-rc.d.kro-Ab12Cd
    ln /usr/sbin/policy-rc.d.kro-Ab12Cd /usr/sbin/policy-rc.d
    echo policy > "$work/cut-left"
    pkgs=() ;;
  twin)
    # What a run cut while it wrote its policy's twin left: the twin as
    # mktemp made it (empty), or holding the start of its text; and a file
    # of that form that is not setup's, which stays.
    : > /usr/sbin/policy-rc.d.kro-Ab12Cd
    printf '#!/bin/sh\n# kro-setup: scripts/setup is inst' > /usr/sbin/policy-rc.d.kro-Ef34Gh
    printf '#!/bin/sh\nexit 0\n' > /usr/sbin/policy-rc.d.kro-Other1
    pkgs=() ;;
  statelink | stateuser | statewritable)
    # Setup's folder is not root's own: the install is refused before it
    # records anything, and nothing is installed.
    mkdir /var/lib/kro-elsewhere
    if [ "$at" = statelink ]; then
      ln -s kro-elsewhere /var/lib/kro-setup
    elif [ "$at" = statewritable ]; then
      mkdir -m 0777 /var/lib/kro-setup
    else
      mkdir /var/lib/kro-setup
      chown 65534 /var/lib/kro-setup
    fi
    rc=0
    bash "$work/main-step.sh" "$work" "${pkgs[@]}" > "$work/setup2.out" 2>&1 || rc=$?
    if [ "$rc" = 0 ] || ! grep -q "is not a folder of root's own" "$work/setup2.out"; then
      echo "setup: the install ended with $rc, where its folder is not root's own" > "$work/found"
    else
      echo "setup: 0" > "$work/found"
    fi
    for p in "${pkgs[@]}"; do
      [ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2> /dev/null | tr -d 'n ')" ] || echo "installed: $p" >> "$work/found"
    done
    for f in /var/lib/kro-elsewhere/* /var/lib/kro-setup/*; do
      [ ! -e "$f" ] || echo "left: $f" >> "$work/found"
    done
    exit 0 ;;
  unlisted)
    # A daemon of another user (sleep, of coreutils), which root sees
    # running only with CAP_SYS_PTRACE (a container may lack it).
    setpriv --reuid=65534 --regid=65534 --clear-groups sleep 60 &
    pid=$!
    exe=$(readlink -f /usr/bin/sleep)
    until [ "$(readlink "/proc/$pid/exe")" = "$exe" ]; do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.05
    done
    . "$work/setup"
    # With the capability, the listing shows it.
    processes_running "$exe" | grep -qx "$pid ($exe)" || echo "the listing did not show $exe running" >> "$work/cut-found"
    rc=0
    setpriv --bounding-set=-sys_ptrace bash -c '. "$1/setup"; await_daemons_ended coreutils --' bash "$work" > "$work/setup2.out" 2>&1 || rc=$?
    kill "$pid"
    if [ "$rc" = 0 ] || ! grep -q "cannot list the processes" "$work/setup2.out"; then
      echo "setup: the wait ended with $rc, where the processes of another user cannot be listed" > "$work/found"
    else
      echo "setup: 0" > "$work/found"
    fi
    exit 0 ;;
  dpkg) echo "$sig" > "$work/cut" ;;
  *) echo "$at" > "$work/cut-at" ;;
esac
if [ "$at" != - ] && [ "$at" != oldpolicy ] && [ "$at" != twin ]; then
  # The run that is cut: a process group of its own, which the cut ends
  # whole (SIGINT as Ctrl-C sends it, also where this script was started
  # with it ignored, as a shell starts a command in the background).
  rc=0
  { setsid -w env --default-signal=INT bash "$work/main-step.sh" "$work" "${pkgs[@]}" > "$work/setup1.out" 2>&1; } 2> /dev/null || rc=$?
  [ "$rc" != 0 ] || echo "the first run was not cut short" >> "$work/cut-found"
  {
    if [ -e /usr/sbin/policy-rc.d ]; then echo policy; else echo none; fi
    if [ -e /var/lib/kro-setup/installing ]; then echo record; else echo none; fi
    for p in "${pkgs[@]}"; do
      s=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2> /dev/null || :)
      echo "${s:--}"
    done
  } | tr -d ' ' | paste -sd ' ' > "$work/cut-left"
fi
rc=0
bash "$work/main-step.sh" "$work" "${pkgs[@]}" > "$work/setup2.out" 2>&1 || rc=$?
echo "setup: $rc" > "$work/found"
if [ "$at" = twin ]; then
  [ -e /usr/sbin/policy-rc.d.kro-Other1 ] || echo "removed: /usr/sbin/policy-rc.d.kro-Other1, which is not setup's" >> "$work/found"
  rm -f /usr/sbin/policy-rc.d.kro-Other1
fi
check_copy "$work" - "${pkgs[@]}"
SCRIPT

if [ "$mode" = peers ]; then
  # The peers: the packages of setup's lists that are installed and carry
  # a service unit or an init script (the owners of those files, asked of
  # dpkg at once).
  # shellcheck source=/dev/null
  . "$work/setup"
  declare -A listed=() served=()
  # shellcheck disable=SC2154 # session and tests come from setup
  for p in "${session[@]}" "${tests[@]}"; do listed[$p]=1; done
  while IFS= read -r line; do
    f=${line#*: }
    [[ $f =~ ^(/usr)?/lib/systemd/system/[^/]+\.(service|socket)$|^/etc/init\.d/[^/]+$ ]] || continue
    IFS=', ' read -r -a owners <<< "${line%%: *}"
    for p in "${owners[@]}"; do [ -z "${listed[$p]:-}" ] || served[$p]=1; done
  done < <(dpkg-query -S '/lib/systemd/system/*' '/usr/lib/systemd/system/*' '/etc/init.d/*' 2> /dev/null)
  peers=()
  for p in "${session[@]}" "${tests[@]}"; do
    [ -n "${served[$p]:-}" ] || continue
    dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2> /dev/null | grep -q '^ii' || continue
    case " ${peers[*]} " in *" $p "*) ;; *) peers+=("$p") ;; esac
  done
  for p in openssh-server proftpd-core tinyproxy; do
    case " ${peers[*]} " in *" $p "*) ;; *) peer_missing "$p is not installed" ;; esac
  done
  # Each peer rebuilt as a package from what dpkg holds of it: its files,
  # conffiles, maintainer scripts and control fields.
  for p in "${peers[@]}"; do
    d=$work/pkg/$p
    mkdir -p "$d/DEBIAN"
    # A link to a folder (/lib, which leads to /usr/lib) is the system's,
    # and the package's files go through it.
    dpkg-query -L "$p" | grep '^/' | while read -r f; do [ -d "$f" ] && [ -L "$f" ] || echo "$f"; done |
      sed 's|^/||' | tar -C / -cf - --no-recursion -T - | tar -C "$d" -xf -
    dpkg-query -W -f='Package: ${Package}\nVersion: ${Version}\nArchitecture: ${Architecture}\nMaintainer: ${Maintainer}\nPre-Depends: ${Pre-Depends}\nDepends: ${Depends}\nDescription: ${Description}\n' "$p" |
      grep -v '^[A-Za-z-]*: $' > "$d/DEBIAN/control"
    # (A conffile the machine no longer has is left out: the loop's status
    # is that of its last test, which pipefail would take for a failure.)
    dpkg-query -W -f='${Conffiles}\n' "$p" | awk 'NF == 2 { print $1 }' | while read -r f; do
      [ ! -e "$d$f" ] || echo "$f"
    done > "$d/DEBIAN/conffiles"
    for s in preinst postinst prerm postrm config templates; do
      [ ! -e "/var/lib/dpkg/info/$p.$s" ] || cp -p "/var/lib/dpkg/info/$p.$s" "$d/DEBIAN/$s"
    done
    dpkg-deb -Znone --build "$d" "$work/debs/$p.deb" > /dev/null
  done
  cp "$work/own/kro-test-slow-daemon.deb" "$work/debs/"
  printf '#!/bin/sh\necho "$*" >> %s/asked\nexit 0\n' "$work" > "$work/lets-start"
  chmod 755 "$work/lets-start"
  cat > "$work/peers.sh" <<'SCRIPT'
work=$1
shift
# The copy forgets the peers, as a machine that never had them: dpkg
# purges them with their own prerm and postrm left out (those of some
# take long, and do nothing that matters here), and what their scripts
# leave of their services' state goes too: the links of their init
# scripts, the links of their units and what deb-systemd-helper keeps of
# them (without which their scripts would not enable them again).
# Their users, their host keys and what ucf keeps stay, as they would
# where a package was installed before.
for p; do
  for s in prerm postrm; do
    [ ! -e "/var/lib/dpkg/info/$p.$s" ] || printf '#!/bin/sh\nexit 0\n' > "/var/lib/dpkg/info/$p.$s"
  done
  dpkg-query -L "$p" | while read -r f; do
    case $f in
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket)
        u=${f##*/}
        rm -rf /etc/systemd/system/*.wants/"$u" /etc/systemd/system/*.requires/"$u" /etc/systemd/system/"$u" \
          /var/lib/systemd/deb-systemd-helper-enabled/"$u".dsh-also /var/lib/systemd/deb-systemd-helper-enabled/*/"$u" \
          /var/lib/systemd/deb-systemd-helper-masked/"$u" ;;
      /etc/init.d/*) rm -f /etc/rc[0-6S].d/[SK][0-9][0-9]"${f##*/}" ;;
    esac
  done
done
DEBIAN_FRONTEND=noninteractive dpkg --purge --force-depends "$@" > "$work/purge.log" 2>&1
cp -p "$work/lets-start" /usr/sbin/policy-rc.d
. "$work/setup"
. "$work/check.sh"
# The install, and what the peers' scripts enabled.
install_peers() {
  DEBIAN_FRONTEND=noninteractive dpkg -i "$work"/debs/*.deb > "$work/install.log" 2>&1 || return 1
  find /etc/rc[2345].d /etc/systemd/system -name "*" -type l > "$work/enabled"
}
rc=0
quiet_install "$@" kro-test-slow-daemon -- install_peers > "$work/setup.out" 2>&1 || rc=$?
echo "setup: $rc" > "$work/found"
check_copy "$work" "$work/lets-start" "$@" kro-test-slow-daemon
SCRIPT
  args=("${peers[@]}")
else
  args=()
fi

unshare -m --propagation private bash "$0" --copies "$work" "$mode" "${args[@]}" || exit 1
[ "$mode" != peers ] || echo "setup services: ok (${peers[*]})"
[ "$mode" != cuts ] || echo "setup cut short: ok"

#!/usr/bin/env bash
# scripts/setup's install step installs the test peers that run daemons
# (sshd, ProFTPD, Debian's proxies, the Kerberos KDC and its admin server,
# and any other package of its lists with a service) with their services
# neither started nor enabled, and leaves a policy-rc.d of the machine's
# own as it was.
# The machine must not change: each case runs in a private copy of it (an
# overlay over /, in private mount, process and network namespaces), where
# the peers are purged and then installed again by setup's own install
# function from packages rebuilt out of their installed files and
# maintainer scripts (the peers' own scripts enable and start their
# services; the copy is at runlevel 2, where invoke-rc.d starts them), with
# a package of the test's own whose daemon ends only at its second stop.
# Afterwards no unit of theirs is linked into a target, no init script of
# theirs starts in a runlevel, and none of their daemons runs.
# Cases: the machine has no policy-rc.d (setup's own must answer 101 while
# the packages install, and go afterwards), and the machine has a policy
# that lets services start (it stays byte for byte; the services start,
# and setup stops them, asking again until they have ended).
# Exit 77 (skipped) where that copy cannot be made (not root, no
# namespaces here) or a peer is missing; under CI=true each is a failure.
# Usage: setup_services.sh SOURCE_DIR
set -euo pipefail

# One case, run by the script itself in its private namespaces (whose mounts
# go with them): setup_services.sh --inside WORK POLICY PEER...; POLICY is
# the machine's own policy-rc.d ("-" for none). What it finds goes to
# WORK/found.
if [ "${1:-}" = --inside ]; then
  work=$2
  root=$work/root
  mkdir -p "$work/layer" "$root"
  mount -t tmpfs tmpfs "$work/layer"
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mkdir -p "$root/run/lock" "$root$work"
  mount --bind "$work" "$root$work"
  shift
  # The peers' scripts see a machine without systemd, as in a container.
  exec chroot "$root" /bin/bash -c '
    set -eu
    work=$1 own=$2
    shift 2
    rm -f /usr/sbin/policy-rc.d
    # The copy is at runlevel 2, as a machine that sysvinit started: there
    # invoke-rc.d starts a package'"'"'s service where the policy lets it (with
    # no runlevel, as in a container, it never does).
    rm -f /usr/sbin/runlevel
    printf "#!/bin/sh\necho \"N 2\"\n" > /usr/sbin/runlevel
    chmod 755 /usr/sbin/runlevel
    # The manual pages index is rebuilt by no trigger here: it takes long.
    rm -f /var/lib/man-db/auto-update
    [ "$own" = - ] || cp -p "$own" /usr/sbin/policy-rc.d
    DEBIAN_FRONTEND=noninteractive dpkg --purge --force-depends "$@" > "$work/purge.log" 2>&1
    . "$work/setup"
    # What the policy answers while the packages install, asked as
    # invoke-rc.d asks it.
    install_peers() {
      DEBIAN_FRONTEND=noninteractive dpkg -i "$work"/debs/*.deb > "$work/install.log" 2>&1 || return 1
      { /usr/sbin/policy-rc.d ssh start > /dev/null 2>&1; echo "$?"; } > "$work/answer" || :
    }
    rc=0
    quiet_install install_peers > "$work/setup.out" 2>&1 || rc=$?
    echo "setup: $rc" > "$work/found"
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
            done ;;
        esac
      done
    done
    # A process that has ended and is not yet reaped (state Z) runs no
    # more.
    ps -e -o stat=,comm= > "$work/ps"
    awk "\$1 !~ /^Z/ && \$2 != \"bash\" && \$2 != \"ps\" { print \"running: \" \$2 }" "$work/ps" >> "$work/found"
    if [ "$own" = - ]; then
      [ ! -e /usr/sbin/policy-rc.d ] || echo "left: /usr/sbin/policy-rc.d" >> "$work/found"
    else
      cmp -s "$own" /usr/sbin/policy-rc.d || echo "changed: /usr/sbin/policy-rc.d" >> "$work/found"
    fi
    for f in /usr/sbin/policy-rc.d.*; do [ ! -e "$f" ] || echo "left: $f" >> "$work/found"; done
  ' bash "$@"
fi
src=$(cd "$1" && pwd)
. "$src/tests/e2e/peer.sh"
[ "$(id -u)" = 0 ] || peer_missing "needs root for a private copy of the machine"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/probe"
unshare -m -p -n -f --propagation private sh -c 'mount -t tmpfs tmpfs "$1" && mkdir "$1/u" "$1/w" "$1/r" &&
  mount -t overlay overlay -o "lowerdir=/,upperdir=$1/u,workdir=$1/w" "$1/r"' sh "$work/probe" 2> /dev/null ||
  peer_missing "no overlay over / in private mount, process and network namespaces here"
cp "$src/scripts/setup" "$work/setup"

# The peers: the packages of setup's lists that are installed and carry a
# service unit or an init script.
peers=()
# shellcheck source=/dev/null
. "$work/setup"
for p in "${session[@]}" "${tests[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2> /dev/null | grep -q '^ii' || continue
  # Not a pipe: grep -q leaves at its first match, and a list longer than
  # dpkg-query's first write (proftpd-core's) would then end dpkg-query by
  # SIGPIPE, which pipefail takes for a package that has no service.
  grep -qE '^(/usr)?/lib/systemd/system/[^/]+\.(service|socket)$|^/etc/init\.d/' < <(dpkg-query -L "$p") || continue
  case " ${peers[*]} " in *" $p "*) ;; *) peers+=("$p") ;; esac
done
for p in openssh-server proftpd-core tinyproxy; do
  case " ${peers[*]} " in *" $p "*) ;; *) peer_missing "$p is not installed" ;; esac
done

# Each peer rebuilt as a package from what dpkg holds of it: its files,
# conffiles, maintainer scripts and control fields.
mkdir "$work/debs"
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

# A package of the test's own whose daemon (a file of the package, as a
# daemon is) ends only at the second TERM: its first stop does not take,
# as where a daemon was started a moment before and its stop found no pid
# yet. Where the policy lets it start, setup must ask its stop again and
# wait until it has ended.
slow=kro-test-slow-daemon
d=$work/pkg/$slow
mkdir -p "$d/DEBIAN" "$d/etc/init.d" "$d/usr/lib/$slow"
cp /bin/bash "$d/usr/lib/$slow/slow-daemon"
cat > "$d/usr/lib/$slow/run" <<'RUN'
terms=0
trap 'terms=$((terms + 1)); [ "$terms" -lt 2 ] || exit 0' TERM
while :; do sleep 0.1; done
RUN
cat > "$d/etc/init.d/kro-test-slow" <<INIT
#!/bin/sh
### BEGIN INIT INFO
# Provides:          kro-test-slow
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: a daemon that ends at its second stop
### END INIT INFO
pidfile=/run/kro-test-slow.pid
case "\$1" in
  start)
    /usr/lib/$slow/slow-daemon /usr/lib/$slow/run < /dev/null > /dev/null 2>&1 &
    echo \$! > \$pidfile ;;
  stop)
    [ ! -f \$pidfile ] || kill "\$(cat \$pidfile)" 2> /dev/null || rm -f \$pidfile ;;
esac
exit 0
INIT
printf '#!/bin/sh\nset -e\nif [ "$1" = configure ]; then\n  update-rc.d kro-test-slow defaults > /dev/null\n  invoke-rc.d kro-test-slow start || exit 1\nfi\n' \
  > "$d/DEBIAN/postinst"
printf '#!/bin/sh\nset -e\n[ "$1" != purge ] || update-rc.d kro-test-slow remove > /dev/null\n' > "$d/DEBIAN/postrm"
chmod 755 "$d/etc/init.d/kro-test-slow" "$d/DEBIAN/postinst" "$d/DEBIAN/postrm"
printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: tests <tests@localhost>\nDescription: a slow daemon\n' \
  "$slow" > "$d/DEBIAN/control"
dpkg-deb -Znone --build "$d" "$work/debs/$slow.deb" > /dev/null

failures=0
fail() {
  echo "FAIL: $what: $*"
  sed 's/^/  setup said: /' "$work/setup.out" 2> /dev/null || :
  failures=$((failures + 1))
}
printf '#!/bin/sh\necho "$*" >> %s/asked\nexit 0\n' "$work" > "$work/lets-start"
chmod 755 "$work/lets-start"
# One case a line: the machine's own policy-rc.d ("-" for none), a bar,
# what the case is.
while IFS='|' read -r policy what; do
  rm -f "$work/found" "$work/answer" "$work/asked" "$work/setup.out"
  unshare -m -p -n -f --propagation private bash "$0" --inside "$work" "$policy" "${peers[@]}" "$slow" < /dev/null ||
    { fail "the private copy of the machine failed"; continue; }
  grep -q '^setup: 0$' "$work/found" ||
    { fail "the install failed ($(head -1 "$work/found"))"; { grep -iE -B3 "error|fail" "$work/install.log" || :; } | sed 's/^/  dpkg: /'; continue; }
  if grep -v '^setup: ' "$work/found" > "$work/wrong"; then
    fail "after the install:"
    sed 's/^/  /' "$work/wrong"
  fi
  if [ "$policy" = - ]; then
    [ "$(cat "$work/answer" 2> /dev/null)" = 101 ] ||
      fail "while the packages installed, the policy answered '$(cat "$work/answer" 2> /dev/null)', not 101"
  else
    # The machine's policy let the peers' scripts start their services:
    # setup had something to stop, the slow daemon too.
    # invoke-rc.d asks with the runlevel; the test's own question has none.
    grep -q ' start 2$' "$work/asked" 2> /dev/null || fail "no peer asked to start a service"
    grep -q '^kro-test-slow start 2$' "$work/asked" 2> /dev/null || fail "the slow daemon was not asked to start"
  fi
done <<CASES
-|no policy-rc.d on the machine
$work/lets-start|a policy-rc.d of the machine's own that lets services start
CASES
[ "$failures" = 0 ] || exit 1
echo "setup services: ok (${peers[*]})"

#!/bin/sh
# OpenSSH's own regression tests of scp (scp.sh and scp-uri.sh from
# Debian's openssh-tests) in the legacy protocol, with KroServer64 through
# kro-host as the remote side where the tests run OpenSSH's scp -t/-f.
# Their SFTP mode is left out here (it exercises the SFTP server).
# Usage: scp_legacy_regress.sh BUILD_DIR
# Exit 77 (skipped) when openssh-tests or make is missing.
set -eu
build=$1
regress=/usr/lib/openssh/regress
[ -f "$regress/scp.sh" ] || { echo "openssh-tests is not installed"; exit 77; }
command -v make > /dev/null || { echo "make is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$regress" "$work/regress"
cd "$work/regress"

# The tests' stand-in for ssh ends by running the remote command with
# OpenSSH's scp; here it runs the process instead, over the whole file
# system as one mount (the tests use absolute paths in their own folder).
KRO_HOST=$build/kro-host
KRO_LOG=$work/host.log
export KRO_HOST KRO_LOG
sed -i 's|^\texec \$SCP "\$@"$|\texec "$KRO_HOST" --log "$KRO_LOG" --root / scp scp "$@"|' scp-ssh-wrapper.sh
grep -q KRO_HOST scp-ssh-wrapper.sh || { echo "the wrapper's scp line was not found"; exit 1; }
for t in scp.sh scp-uri.sh; do
  sed -i 's/^for mode in scp sftp ; do$/for mode in scp ; do/' "$t"
  grep -q '^for mode in scp ; do$' "$t" || { echo "$t: the mode loop was not found"; exit 1; }
done

rc=0
make -C "$work/regress" .OBJDIR="$work/regress" .CURDIR="$work/regress" BUILDDIR="$work/regress" \
  OBJ="$work/regress" TEST_SHELL=sh TEST_SSH_SSH=ssh TEST_SSH_SFTPSERVER=/usr/lib/openssh/sftp-server \
  TEST_SSH_UNSAFE_PERMISSIONS=1 LTESTS="scp scp-uri" t-exec < /dev/zero || rc=$?
if [ "$rc" -ne 0 ]; then
  for log in failed-regress.log; do [ -e "$log" ] && tail -n 60 "$log"; done
  exit 1
fi
grep -q "exec \"\$KRO_HOST\"" "$work/regress/scp-ssh-wrapper.sh"
echo "OpenSSH scp regression tests in legacy mode: ok"

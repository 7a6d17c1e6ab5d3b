#!/bin/sh
# An OpenSSH dynamic forward (ssh -N -D) through an sshd of its own, both on
# 127.0.0.1, for the proxy connector's tests: writes the SOCKS port to
# WORK/socks_port once it listens, then runs until killed (the sshd and the
# client with it). Exit 77 when sshd or ssh cannot run here (missing, or
# ended before listening), 1 when one of them is still not listening after
# 30 s.
# Usage: ssh_socks.sh WORK
work=$1
sshd=$(command -v sshd || echo /usr/sbin/sshd)
. "$(dirname "$0")/../e2e/peer.sh"
[ -x "$sshd" ] && command -v ssh >/dev/null || peer_missing "sshd or ssh is not installed"
mkdir -p "$work" && chmod 700 "$work"
pids=
trap 'kill $pids 2>/dev/null' EXIT TERM INT
prepare_sshd "$work"
socks=$(free_port)
cat >> "$work/sshd_config" <<CONF
AllowTcpForwarding yes
CONF
"$sshd" -D -e -f "$work/sshd_config" > "$work/sshd.log" 2>&1 &
pids="$!"
listening=
for i in $(seq 300); do
  grep -q "Server listening" "$work/sshd.log" 2>/dev/null && { listening=1; break; }
  kill -0 $pids 2>/dev/null || { cat "$work/sshd.log" >&2; peer_missing "sshd did not start"; }
  sleep 0.1
done
[ -n "$listening" ] || exit 1
ssh -N -D "127.0.0.1:$socks" -p "$port" -i "$work/user_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o LogLevel=ERROR "$(id -un)@127.0.0.1" &
client=$!
pids="$pids $client"
for i in $(seq 300); do
  kill -0 $client 2>/dev/null || peer_missing "ssh -D did not start"
  if grep -qi " 0100007F:$(printf %04X "$socks") 00000000:0000 0A " /proc/net/tcp; then
    echo "$socks" > "$work/socks_port.tmp" && mv "$work/socks_port.tmp" "$work/socks_port"
    wait
    exit 0
  fi
  sleep 0.1
done
exit 1

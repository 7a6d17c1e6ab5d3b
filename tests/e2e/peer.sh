# Sourced by the end-to-end scripts that start real peers (sshd, proxies).
# A peer that is missing or does not start skips the test (exit 77), except
# under CI (CI=true), where scripts/setup has prepared every peer and a
# skip would hide a test that never ran: there the test fails.
peer_missing() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (a missing peer fails the test under CI=true; scripts/setup prepares it)" >&2
    exit 1
  fi
  echo "skipped: $*" >&2
  exit 77
}

# Starts sshd -D -e with the configuration $1, its log in $2; sets
# sshd_pid; waits until it listens. sshd's privilege-separation folder
# (/run/sshd) is made by scripts/setup.
start_sshd() {
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  [ -x "$sshd" ] || peer_missing "sshd is not installed"
  "$sshd" -D -e -f "$1" > "$2" 2>&1 &
  sshd_pid=$!
  for _ in $(seq 600); do
    if grep -q "Server listening" "$2" 2>/dev/null; then return 0; fi
    if ! kill -0 "$sshd_pid" 2>/dev/null; then cat "$2" >&2; peer_missing "sshd did not start"; fi
    sleep 0.1
  done
  cat "$2" >&2
  peer_missing "sshd did not listen within 60 s"
}

# A free TCP port on 127.0.0.1.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Makes in folder $1 a host key, a user key that the current user may log in
# with, and the head of an sshd configuration on a free loopback port
# ($1/sshd_config; the caller appends its own lines). Sets user and port.
# The sessions' environment gets SHLVL=1 and the VAR=VALUE words after $1:
# bash, the user's shell that starts what sshd runs, then skips the
# account's ~/.bashrc, whose work (or output) is no part of any test. sshd
# reads only its first SetEnv line, so a caller adds no other.
prepare_sshd() {
  ssh-keygen -q -t ed25519 -N '' -f "$1/host_key" || peer_missing "ssh-keygen cannot run"
  ssh-keygen -q -t ed25519 -N '' -f "$1/user_key" || peer_missing "ssh-keygen cannot run"
  cp "$1/user_key.pub" "$1/authorized_keys"
  chmod 600 "$1/authorized_keys"
  user=$(id -un)
  port=$(free_port)
  cat > "$1/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $1/host_key
PidFile $1/sshd.pid
AuthorizedKeysFile $1/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
StrictModes no
UsePAM no
AllowUsers $user
SetEnv SHLVL=1${2:+ }$(shift; echo "$*")
CONF
}

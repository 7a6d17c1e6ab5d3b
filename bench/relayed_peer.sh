#!/bin/sh
# OpenSSH's sftp-server behind one plain byte relay (socat between the
# client's pipes and the server's), serving ROOT as its start directory.
# KroServer64 always sits behind its launcher, which relays and frames
# the client's bytes; this puts the peer behind a hop of the same kind,
# for a like-for-like comparison:
#   bench/sftp_session.py --base "$PWD/bench/relayed_peer.sh ROOT" -- $PWD/build/kro-host --root ROOT sftp
# (the same for bench/sftp_latency.py; the scripts start servers in a
# folder of their own, hence the absolute paths). Needs socat, which
# scripts/setup installs.
set -e
[ $# -eq 1 ] || { echo "usage: $0 ROOT" >&2; exit 2; }
cd "$1"
exec socat -b 262144 - "EXEC:${SFTP_SERVER:-/usr/lib/openssh/sftp-server}"

#!/bin/sh
# Runs kro-host as sshd runs it for a remote client, in the place of ssh
# for a real client: sftp -S and scp -O -S call this with ssh's arguments.
# SSH_CONNECTION is set; for sftp's request of the "sftp" subsystem (its
# -s), kro-host's standard error goes to the file SSHD_LIKE_DROPPED (sshd
# reads a subsystem's standard error and drops it), for scp's command it
# reaches the client, as sshd passes an exec session's on.
#   SSHD_LIKE_HOST   kro-host
#   SSHD_LIKE_ARGS   its options (split at blanks)
#   SSHD_LIKE_MODE   ssh-command (sshd's ForceCommand: SSH_ORIGINAL_COMMAND
#                    is the command the client asked for, or for the sftp
#                    subsystem the command of sshd's "Subsystem sftp"
#                    line, here internal-sftp) or sftp (kro-host as that
#                    line's command)
set -eu
subsystem=false
last=
for a; do
  [ "$a" = -s ] && subsystem=true
  last=$a
done
SSH_CONNECTION="192.0.2.7 50000 192.0.2.1 22"
export SSH_CONNECTION
if [ "$SSHD_LIKE_MODE" = ssh-command ]; then
  SSH_ORIGINAL_COMMAND=$last
  $subsystem && SSH_ORIGINAL_COMMAND=internal-sftp
  export SSH_ORIGINAL_COMMAND
fi
# shellcheck disable=SC2086
if $subsystem; then
  exec "$SSHD_LIKE_HOST" $SSHD_LIKE_ARGS "$SSHD_LIKE_MODE" 2>> "$SSHD_LIKE_DROPPED"
fi
# shellcheck disable=SC2086
exec "$SSHD_LIKE_HOST" $SSHD_LIKE_ARGS "$SSHD_LIKE_MODE"

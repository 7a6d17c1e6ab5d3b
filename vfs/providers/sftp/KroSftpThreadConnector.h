// How a remote-SFTP mount reaches its server in the product: every session
// start makes a connection thread of the embedded SSH client that offers
// the SFTP starter alone, with the mount's client settings, no client
// profile and the provider's event queue. Letting go of a connection stops
// its thread (gracefully, then abortively).
//
// Where the client session runs: the thread checks the settings, resolves
// the proxy and then offers its session to the mount, which adopts it onto
// the provider's own controller. This departs from the rule that a
// connection's components run on the connection thread alone, for speed:
// each SFTP request of the mount then reaches the server, and each reply
// comes back, on the thread that serves the mount, without a hand-off to
// another thread and back for every request. A connection through a jump
// host or with a trace file keeps its session on the thread. Adopted or not, the session runs with the same stop watch and
// stops the same way (SshClient::ConnectionThread::AddSession).
//
// The provider never blocks on the thread: it waits on its fiber for the
// thread's own offered-or-ready event, and letting go only releases the
// thread, which ends on its own.
#pragma once

#include "vfs/providers/sftp/StrellKroSftp.h"

class KroSftpThreadConnector : public StrellKroSftp::Connector {
 public:
  RefPtr<StrellKroSftp::Connection> Connect(const RefPtr<SshClient::Settings>& settings,
                                            const RefPtr<StrellKroSftp::SshLogger>& logger) override;
};

// How a remote-SFTP mount reaches its server in the product: every session
// start makes a connection thread of the embedded SSH client that offers
// the SFTP starter alone, with the mount's client settings, no client
// profile and the provider's event queue. Letting go of a connection stops
// its thread (gracefully, then abortively).
#pragma once

#include "vfs/providers/sftp/StrellKroSftp.h"

class KroSftpThreadConnector : public StrellKroSftp::Connector {
 public:
  RefPtr<StrellKroSftp::Connection> Connect(const RefPtr<SshClient::Settings>& settings,
                                            const RefPtr<StrellKroSftp::SshLogger>& logger) override;
};

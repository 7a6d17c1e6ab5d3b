// QtFtpBridgeLine: an FTP command line of the FTP-to-SFTP bridge, held as
// the command and its parameters (each null when absent).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtFtpBridgeLine : public QuantumS {
  KRO_QUANTUM(QtFtpBridgeLine, 0,
              (m_command, ssh::Text),
              (m_params, ssh::Text))
  QtFtpBridgeLine() = default;
};

// QtSshObfsStatus: how decoding the peer's obfuscation handshake ended (server
// role); one byte, any value carried unchanged.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshObfsStatus : public QuantumS {
  KRO_QUANTUM(QtSshObfsStatus, 0,
              (m_status, Enum8<SshObfsStatus>))
  QtSshObfsStatus() = default;
  // Keeps the low 8 bits of the status.
  explicit QtSshObfsStatus(uint32_t status) : m_status(static_cast<SshObfsStatus>(status & 0xFF)) {}
};

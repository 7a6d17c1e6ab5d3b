// QtSshHostKeyVerified: the client session accepts the host key of a
// QtSshHostKey; put on its m_outHostKeyVerified. No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshHostKeyVerified : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshHostKeyVerified, 0)
};

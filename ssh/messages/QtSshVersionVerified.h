// QtSshVersionVerified: the client session's answer that the connection may go
// on with the peer's version line; put on m_outVersionVerified of the
// QtSshVersionVerify it answers. No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshVersionVerified : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshVersionVerified, 0)
};

// QtSshSessionId: the connection's session identifier is known: the exchange
// hash of its first key exchange, the same QtBytes as that exchange's result
// holds.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshSessionId : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshSessionId, 0,
                        (m_sessionId, ssh::Bytes))
};

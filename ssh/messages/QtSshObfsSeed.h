// QtSshObfsSeed: the seed of the obfuscation handshake (16 bytes when the
// codec builds it), from the codec direction that knows it to the other.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshObfsSeed : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshObfsSeed, 0,
                        (m_seed, ssh::Bytes))
};

// QtSpksRemove: a "remove" request for one key.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSpksRemove : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksRemove, 0,
                        (m_algorithm, ssh::Text),
                        (m_publicKey, ssh::Bytes))
};

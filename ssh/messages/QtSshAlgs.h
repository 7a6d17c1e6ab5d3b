// QtSshAlgs: the cipher, MAC and compression lists (comma-separated names in
// order of preference) that the client session hands the transport when it
// sets a connection up.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshAlgs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshAlgs, 0,
                        (m_cipherAlgs, ssh::Text),
                        (m_macAlgs, ssh::Text),
                        (m_comprAlgs, ssh::Text))
};

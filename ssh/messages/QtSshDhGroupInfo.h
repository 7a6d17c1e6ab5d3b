// QtSshDhGroupInfo: the Diffie-Hellman group of a key exchange: the name of a
// fixed group ("group 14"), or an empty text for a group the server sent in
// a group exchange, and its size in bits.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshDhGroupInfo : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshDhGroupInfo, 0,
                        (m_name, ssh::Text),
                        (m_bits, Word32))
};

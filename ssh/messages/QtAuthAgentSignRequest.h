// QtAuthAgentSignRequest: the body of an agent request of type SignRequest:
// the public key blob of the key that is to sign, the data, and the agent
// protocol's signature flags (2 for rsa-sha2-256, 4 for rsa-sha2-512).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentSignRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtAuthAgentSignRequest, 0,
                        (m_keyBlob, ssh::Bytes),
                        (m_data, ssh::Bytes),
                        (m_flags, Word32))
};

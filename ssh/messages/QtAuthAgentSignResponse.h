// QtAuthAgentSignResponse: the body of an agent answer of type SignResponse:
// the signature blob that the agent returned.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentSignResponse : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtAuthAgentSignResponse, 0,
                        (m_signatureBlob, ssh::Bytes))
};

// QtAuthAgentIdentity: one key that an SSH agent holds: its public key blob
// as the agent sent it, and its comment.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentIdentity : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtAuthAgentIdentity, 0,
                        (m_keyBlob, ssh::Bytes),
                        (m_comment, ssh::Text))
};

// QtAuthAgentIdentitiesAnswer: the body of an agent answer of type
// IdentitiesAnswer: the agent's keys in the order the agent listed them.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "ssh/messages/QtAuthAgentIdentity.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentIdentitiesAnswer : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtAuthAgentIdentitiesAnswer, 0,
                        (m_keys, ConstMember<QtVectS<QtAuthAgentIdentity>>))
};

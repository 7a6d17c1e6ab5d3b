// QtAuthAgentRequestIdentities: the body of an agent request packet of type
// RequestIdentities (list the agent's keys). No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentRequestIdentities : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtAuthAgentRequestIdentities, 0)
};

// QtSshOutstandingRequest: the packet encoder tells the packet decoder the
// sequence number under which a global request that wants a reply went out.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshOutstandingRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshOutstandingRequest, 0,
                        (m_sequenceNr, Word32))
};

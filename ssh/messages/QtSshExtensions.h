// QtSshExtensions: the extension state that applies to the connection once
// user authentication has succeeded: whether no-flow-control is in effect,
// and the description of an odd value the peer sent (the QtStr of the last
// QtSshExtInfo, shared).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshExtensions : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshExtensions, 0,
                        (m_noFlowControl, Bool),
                        (m_noFlowControlNonStdValDesc, ssh::Text))
};

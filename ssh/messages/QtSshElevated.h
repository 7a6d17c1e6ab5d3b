// QtSshElevated: what the peer reported in its "elevation" global request:
// whether it serves this connection under an elevated security context.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshElevated : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshElevated, 0,
                        (m_elevated, Bool))
};

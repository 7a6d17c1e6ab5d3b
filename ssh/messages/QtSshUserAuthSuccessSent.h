// QtSshUserAuthSuccessSent: the packet that tells the client that its
// authentication succeeded has been encoded (server role). No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshUserAuthSuccessSent : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshUserAuthSuccessSent, 0)
};

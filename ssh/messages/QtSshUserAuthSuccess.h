// QtSshUserAuthSuccess: user authentication has succeeded. No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshUserAuthSuccess : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshUserAuthSuccess, 0)
};

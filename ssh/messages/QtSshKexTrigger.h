// QtSshKexTrigger: a request to start a key re-exchange (the bytes or the
// time since the last one reached their limit). No fields.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshKexTrigger : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKexTrigger, 0)
};

// QtTerminalConfigRequest: the terminal helper program asks for a
// configuration of the given type. Read from another program's frames.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshClientEnums.h"
#include "ssh/messages/SshWire.h"

class QtTerminalConfigRequest : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTerminalConfigRequest, 0,
                        (m_type, Enum8<TerminalConfigType>))
};

// QtSshKexStart: a key exchange has begun: its number within the connection
// (1 for the first) and what started it. The transport puts this same object
// into every other message about the exchange, so receivers can pair them.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshKexStart : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKexStart, 0,
                        (m_kexNr, Word64),
                        (m_kexTriggerType, Enum<SshKexTriggerType>))
};

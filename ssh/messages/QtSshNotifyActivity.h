// QtSshNotifyActivity: the connection layer tells the inactivity timer when
// (the 64-bit millisecond tick) it last handled connection-protocol traffic.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshNotifyActivity : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshNotifyActivity, 0,
                        (m_timestamp, Word64))
};

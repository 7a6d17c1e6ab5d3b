// QtSshResponse: the reply to one request: success or failure, and the
// reply-specific data in SSH wire form (the bytes after the reply's fixed
// fields).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshResponse : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshResponse, 0,
                        (m_success, Bool),
                        (m_data, ssh::Bytes))
};

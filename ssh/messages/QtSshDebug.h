// QtSshDebug: the content of an SSH debug message: from the transport up to
// the session for each one the peer sends (texts as received), and from a
// channel component down to the connection layer to have one sent.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshDebug : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshDebug, 0,
                        (m_alwaysDisplay, Bool),
                        (m_messageUnsanitized, ssh::Text),
                        (m_langTagUnsanitized, ssh::Text))
};

// QtSshKexGssError: the content of an SSH_MSG_KEXGSS_ERROR that the peer sent
// during a GSS-API key exchange, texts exactly as received; the GSS
// key-exchange handler sends it to the client session, which logs it.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshKexGssError : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshKexGssError, 0,
                        (m_majorStatus, Word32),
                        (m_minorStatus, Word32),
                        (m_messageUnsanitized, ssh::Text),
                        (m_langTagUnsanitized, ssh::Text))
};

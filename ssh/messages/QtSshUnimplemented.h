// QtSshUnimplemented: the peer answered a packet with SSH_MSG_UNIMPLEMENTED:
// the sequence number it names (4294967295 when the message was too short to
// hold one).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshUnimplemented : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshUnimplemented, 0,
                        (m_seqNr, Word32))
};

// QtSpksUnrecognized: a packet of a name the client does not know: the name
// as received and the rest of the packet.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSpksUnrecognized : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksUnrecognized, 0,
                        (m_type, ssh::Text),
                        (m_payload, ssh::Bytes))
};

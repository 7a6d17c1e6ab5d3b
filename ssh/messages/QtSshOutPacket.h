// QtSshOutPacket: an SSH packet to be sent: the message number and the
// payload after it, in the SSH wire encoding of the message. The packet
// encoder sends each as one binary packet.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshOutPacket : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshOutPacket, 0,
                        (m_type, Enum8<SshMsg>),
                        (m_data, ssh::Bytes))
};

// QtSshInPacket: an SSH packet received from the peer, as the packet decoder
// hands it on after decryption, MAC check and decompression: its sequence
// number in the receiving direction, its message number and the rest of the
// payload.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshEnums.h"
#include "ssh/messages/SshWire.h"

class QtSshInPacket : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshInPacket, 0,
                        (m_seqNr, Word32),
                        (m_type, Enum8<SshMsg>),
                        (m_data, ssh::Bytes))
};

// QtSftpPacket: the envelope of one SFTP packet: the request id (none in INIT
// and VERSION), the packet type and the message of that type (QtSftpOpen for
// Open, QtSftpAttrs for Attrs, ...). The internal encoding carries the
// content as its registered type name and its own encoding, so any
// registered quantum can travel in it; nothing here checks that the content
// fits the type. The wire form is SftpDecoder's and SftpEncoder's.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "sftp/messages/SftpEnums.h"

class QtSftpPacket : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpPacket, 48,
                        (m_id, Word32),
                        (m_type, sftp::PacketType),
                        (m_content, Any))
 public:
  static QtSftpPacket* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpPacket*>(q.Get()); }
};

// QtSpksPacket: one packet of the public-key subsystem: its type and its
// body (QtSpksVersion for Version, QtSpksAdd for Add, ..., QtSpksUnrecognized
// for Unrecognized; none for List and ListAttributes).
//
// In the framework's serialisation the body is written with its type name.
// A reader takes only the body classes by name: any other registered class
// (a packet inside a packet, a vector, a class of another family) is refused
// before anything is created, so crafted bytes cannot nest packets. A name
// that is not registered fails as an unrecognised type.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/QtSpksAdd.h"
#include "ssh/messages/QtSpksAttribute.h"
#include "ssh/messages/QtSpksPublicKey.h"
#include "ssh/messages/QtSpksRemove.h"
#include "ssh/messages/QtSpksStatus.h"
#include "ssh/messages/QtSpksUnrecognized.h"
#include "ssh/messages/QtSpksVersion.h"
#include "ssh/messages/SpksEnums.h"
#include "ssh/messages/SshWire.h"

namespace wire::ssh {
struct SpksBodyRule {
  static bool Allows(SeqPtr<char> name);
};
using SpksBody = AnyOf<SpksBodyRule>;
}  // namespace wire::ssh

class QtSpksPacket : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksPacket, 0,
                        (m_type, Enum<SpksPacketType>, SpksPacketType::Status),
                        (m_payload, ssh::SpksBody))
};

// QtAuthAgentPacket: one message of the SSH agent protocol: its message
// number and its body (QtAuthAgentRequestIdentities with RequestIdentities,
// QtAuthAgentSignRequest with SignRequest, QtAuthAgentIdentitiesAnswer with
// IdentitiesAnswer, QtAuthAgentSignResponse with SignResponse, none with
// Failure). The class does not check that the two belong together.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshClientEnums.h"
#include "ssh/messages/SshWire.h"

class QtAuthAgentPacket : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtAuthAgentPacket, 0,
                        (m_type, Enum8<AuthAgentPacket>, AuthAgentPacket::Failure),
                        (m_content, ConstAny))
};

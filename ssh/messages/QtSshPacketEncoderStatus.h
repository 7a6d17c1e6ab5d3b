// QtSshPacketEncoderStatus: the packet encoder tells the connection layer
// whether packets of the higher layers may be sent (not between this side's
// KEXINIT and its NEWKEYS).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshPacketEncoderStatus : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshPacketEncoderStatus, 0,
                        (m_higherLayersActive, Bool))
};

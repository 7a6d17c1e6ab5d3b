// QtKroSpaceAvailReply: the figures of the space-available extension.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

// Holds four 64-bit byte counts, a total and an unused part for the device and again for the user,
// then a 32-bit allocation unit size.
class QtKroSpaceAvailReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroSpaceAvailReply, 88,
                        (m_bytesOnDevice, Word64),
                        (m_unusedBytesOnDevice, Word64),
                        (m_bytesAvailableToUser, Word64),
                        (m_unusedBytesAvailableToUser, Word64),
                        (m_bytesPerAllocationUnit, Word32))
};

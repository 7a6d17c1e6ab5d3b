// QtSshChannelWindowAdjust: a window adjustment by a number of bytes. Only
// the registry and container decoding create it: the connection layer
// computes and sends window adjustments itself.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshChannelWindowAdjust : public QuantumS {
  KRO_QUANTUM(QtSshChannelWindowAdjust, 0,
              (m_amount, Word32))
  QtSshChannelWindowAdjust() = default;
};

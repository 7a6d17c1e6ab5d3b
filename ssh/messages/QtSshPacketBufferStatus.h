// QtSshPacketBufferStatus: the packet buffer tells the connection layer which
// of its two queues for higher-layer packets is full (low priority: 1 MiB,
// high priority: 512 KiB).
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshPacketBufferStatus : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshPacketBufferStatus, 0,
                        (m_higherLayersLowPriorityQueueFull, Bool),
                        (m_higherLayersHighPriorityQueueFull, Bool))
};

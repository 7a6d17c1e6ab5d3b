// QtSshDebugOptions: how the connection layer manages the receive windows of
// the channels it creates: a debug mode that holds adjustments back, when
// adjustments are sent, and a fixed maximum window (0: sized by traffic). No
// component of this process sends one.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshDebugOptions : public QuantumS {
  KRO_QUANTUM(QtSshDebugOptions, 0,
              (m_enableInWindowDebugMode, Bool),
              (m_adjustInWindowImmediately, Bool),
              (m_adjustInWindowIndividually, Bool),
              (m_staticMaxInWindowSize, Word32))
  QtSshDebugOptions() = default;
};

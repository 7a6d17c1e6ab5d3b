// QtListenPort: the port a listener's socket is actually bound to, sent once
// after listening has started.
#pragma once

#include "framework/QuantumDecl.h"

class QtListenPort : public QuantumS {
  KRO_QUANTUM(QtListenPort, 64,
              (m_port, Word16, 0))

 public:
  QtListenPort() = default;
};

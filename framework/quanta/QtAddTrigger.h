// QtAddTrigger: a handle together with a reply port for QtTrigger. Both
// belong to this process: neither is written, and a decoded QtAddTrigger
// holds neither.
#pragma once

#include "framework/QtHandle.h"
#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtTrigger.h"

class QtAddTrigger : public QuantumS {
  KRO_QUANTUM(QtAddTrigger, 72,
              (m_handle, Local<QtHandle>),
              (m_outTrigger, Local<QtOutPort<QtTrigger>>))

 public:
  QtAddTrigger() = default;
};

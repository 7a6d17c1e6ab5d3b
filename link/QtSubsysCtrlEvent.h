// QtSubsysCtrlEvent: one control-event code from the client's terminal.
#pragma once

#include "framework/QuantumDecl.h"

class QtSubsysCtrlEvent : public QuantumS {
  KRO_QUANTUM(QtSubsysCtrlEvent, 56,
              (m_ctrlEvent, Word32, 0))

 public:
  QtSubsysCtrlEvent() = default;
};

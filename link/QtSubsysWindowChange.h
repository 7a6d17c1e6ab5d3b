// QtSubsysWindowChange: the client's terminal has a new width and height.
#pragma once

#include "framework/QuantumDecl.h"

class QtSubsysWindowChange : public QuantumS {
  KRO_QUANTUM(QtSubsysWindowChange, 56,
              (m_newWidth, Word32, 80),
              (m_newHeight, Word32, 24))

 public:
  QtSubsysWindowChange() = default;
};

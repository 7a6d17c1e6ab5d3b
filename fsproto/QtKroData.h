// QtKroData: the bytes a read returned, and whether it reached the end of the
// file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroData : public QuantumS {
  KRO_QUANTUM(QtKroData, 64,
              (m_data, Member<QtBytes>),
              (m_endOfFile, Bool, false))

 public:
  QtKroData() = default;
};

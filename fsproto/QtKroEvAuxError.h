// QtKroEvAuxError: a failed operation and its error or result code.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroEvAuxError : public QuantumS {
  KRO_QUANTUM(QtKroEvAuxError, 64,
              (m_operation, Member<QtStr>),
              (m_code, Word64))

 public:
  QtKroEvAuxError() = default;
};

// QtKroEvAuxError: a failed operation and its error or result code.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroEvAuxError : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEvAuxError, 64,
                        (m_operation, ConstMember<QtStr>),
                        (m_code, Word64))
};

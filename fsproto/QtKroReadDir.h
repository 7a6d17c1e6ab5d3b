// QtKroReadDir: asks for the next entries of an open directory.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroReadDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroReadDir, 56,
                        (m_handle, ConstMember<QtBytes>))
};

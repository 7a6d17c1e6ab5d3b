// QtKroRemove: removes a file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

// Carries nothing but the file name; no flag says how links are treated.
class QtKroRemove : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroRemove, 56,
                        (m_fileName, ConstMember<QtStr>))
};

// QtKroHomeDir: asks for a user's home directory.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroHomeDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroHomeDir, 56,
                        (m_userName, ConstMember<QtStr>))
};

// QtKroEvAuxStr: a text.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

// Carries one string as the content of a QtKroEvAuxInfo, whose m_type travels beside it.
class QtKroEvAuxStr : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEvAuxStr, 56,
                        (m_str, ConstMember<QtStr>))
};

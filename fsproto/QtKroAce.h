// QtKroAce: one access-control entry: its type, KroAceFlag bits, the
// KroAccessFlag mask and the principal by name.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroAce : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroAce, 80,
                        (m_type, Enum<KroAceTypeWire>),
                        (m_flags, Word32),
                        (m_mask, Word32),
                        (m_who, ConstMember<QtStr>))
};

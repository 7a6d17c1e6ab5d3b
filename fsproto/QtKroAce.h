// QtKroAce: one access-control entry: its type, KroAceFlag bits, the
// KroAccessFlag mask and the principal by name.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroAce : public QuantumS {
  KRO_QUANTUM(QtKroAce, 80,
              (m_type, Enum<KroAceTypeWire>),
              (m_flags, Word32),
              (m_mask, Word32),
              (m_who, Member<QtStr>))

 public:
  QtKroAce() = default;
  QtKroAce(KroAceType type, uint32_t flags, uint32_t mask, RefPtr<QtStr> who)
      : m_type(type), m_flags(flags), m_mask(mask), m_who(static_cast<RefPtr<QtStr>&&>(who)) {}
};

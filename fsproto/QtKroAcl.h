// QtKroAcl: an access-control list: KroAclFlag bits and the entries in order.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAce.h"

class QtKroAcl : public QuantumS {
  KRO_QUANTUM(QtKroAcl, 64,
              (m_flags, Word32),
              (m_aces, Member<QtVectS<QtKroAce>>))

 public:
  QtKroAcl() = default;
  QtKroAcl(uint32_t flags, RefPtr<QtVectS<QtKroAce>> aces)
      : m_flags(flags), m_aces(static_cast<RefPtr<QtVectS<QtKroAce>>&&>(aces)) {}
};

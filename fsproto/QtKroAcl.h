// QtKroAcl: an access-control list: KroAclFlag bits and the entries in order.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAce.h"

class QtKroAcl : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroAcl, 64,
                        (m_flags, Word32),
                        (m_aces, ConstMember<QtVectS<QtKroAce>>))
};

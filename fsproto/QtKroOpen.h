// QtKroOpen: opens or creates a file: the path, the access wanted
// (KroAccessFlag bits), a disposition and open flags (KroOpenFlag), attributes
// for a new file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroOpen : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroOpen, 80,
                        (m_fileName, ConstMember<QtStr>),
                        (m_desiredAccess, Word32),
                        (m_flags, Word32),
                        (m_attrs, ConstMember<QtKroAttrs>))
};

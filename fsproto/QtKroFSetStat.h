// QtKroFSetStat: sets the attributes whose valid flags are set on an open
// handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroFSetStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroFSetStat, 64,
                        (m_handle, ConstMember<QtBytes>),
                        (m_attrs, ConstMember<QtKroAttrs>))
};

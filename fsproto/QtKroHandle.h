// QtKroHandle: the handle an open request returned, and whether the open
// created the file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroHandle : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroHandle, 64,
                        (m_handle, ConstMember<QtBytes>),
                        (m_createdNewFile, Bool, false))
};

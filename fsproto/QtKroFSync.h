// QtKroFSync: flushes an open file's data to storage.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroFSync : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroFSync, 56,
                        (m_handle, ConstMember<QtBytes>))
};

// QtKroClose: closes an open file or directory handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroClose : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroClose, 56,
                        (m_handle, ConstMember<QtBytes>))
};

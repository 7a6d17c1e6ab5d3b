// QtKroFStatvfs: asks for the statistics of the file system of an open handle.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroFStatvfs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroFStatvfs, 56,
                        (m_handle, ConstMember<QtBytes>))
};

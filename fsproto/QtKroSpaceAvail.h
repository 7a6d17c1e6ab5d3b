// QtKroSpaceAvail: asks for the free space of the volume that holds a path.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroSpaceAvail : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroSpaceAvail, 56,
                        (m_path, ConstMember<QtStr>))
};

// QtKroStatvfs: asks for the statistics of the file system that holds a path.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroStatvfs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroStatvfs, 56,
                        (m_path, ConstMember<QtStr>))
};

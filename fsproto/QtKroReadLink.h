// QtKroReadLink: asks for the target of a symbolic link.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroReadLink : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroReadLink, 56,
                        (m_path, ConstMember<QtStr>))
};

// QtKroNames: a batch of directory entries; m_endOfList when no more follow.
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroName.h"

class QtKroNames : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroNames, 64,
                        (m_names, ConstMember<QtVectS<QtKroName>>),
                        (m_endOfList, Bool, false))
};

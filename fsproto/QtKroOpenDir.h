// QtKroOpenDir: opens a directory for listing.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroOpenDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroOpenDir, 56,
                        (m_path, ConstMember<QtStr>))
};

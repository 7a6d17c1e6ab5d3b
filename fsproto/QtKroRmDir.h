// QtKroRmDir: removes a directory.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

// Carries only the path; no field asks for the contents to go too.
class QtKroRmDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroRmDir, 56,
                        (m_path, ConstMember<QtStr>))
};

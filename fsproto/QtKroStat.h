// QtKroStat: asks for the attributes of a path; with m_followSymlink false
// (lstat) of a final symbolic link itself. Follows links by default.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroStat, 72,
                        (m_path, ConstMember<QtStr>),
                        (m_flags, Word32),
                        (m_followSymlink, Bool, true))
};

// QtKroRename: renames or moves m_oldPath to m_newPath (KroRenameFlag bits).
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

// Both paths have the same type, so the compiler cannot catch a swap of old and new; the path type
// travels apart from the flag bits.
class QtKroRename : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroRename, 80,
                        (m_oldPath, ConstMember<QtStr>),
                        (m_newPath, ConstMember<QtStr>),
                        (m_flags, Word32),
                        (m_reqPathType, Enum8<KroReqPathTypeWire>))
};

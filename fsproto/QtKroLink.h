// QtKroLink: creates a symbolic (m_symlink) or hard link to m_existingPath.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroLink : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroLink, 80,
                        (m_newLinkPath, ConstMember<QtStr>),
                        (m_existingPath, ConstMember<QtStr>),
                        (m_symlink, Bool, false),
                        (m_reqPathType, Enum8<KroReqPathTypeWire>))
};

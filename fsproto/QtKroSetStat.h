// QtKroSetStat: sets the attributes whose valid flags are set on a path;
// m_reqPathType says what the path must name.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroSetStat : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroSetStat, 72,
                        (m_path, ConstMember<QtStr>),
                        (m_attrs, ConstMember<QtKroAttrs>),
                        (m_reqPathType, Enum8<KroReqPathTypeWire>))
};

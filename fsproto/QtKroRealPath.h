// QtKroRealPath: makes a path canonical, applying each compose path to the
// result in turn; the control byte says whether the object is looked at
// (default NoCheck).
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroRealPath final : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroRealPath, 72,
                        (m_originalPath, ConstMember<QtStr>),
                        (m_controlByte, Enum8<KroControlByteWire>, KroControlByte::NoCheck),
                        (m_composePaths, ConstMember<QtVectS<QtStr>>))
};

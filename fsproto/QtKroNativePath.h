// QtKroNativePath: asks for the native form of an object named by handle
// (FromHandle) or by path (the other modes); both members always travel.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroNativePath : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroNativePath, 72,
                        (m_mode, Enum8<KroNativePathWire>),
                        (m_handle, ConstMember<QtBytes>),
                        (m_path, ConstMember<QtStr>))
};

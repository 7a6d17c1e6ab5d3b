// QtKroRealPath: makes a path canonical, applying each compose path to the
// result in turn; the control byte says whether the object is looked at
// (default NoCheck).
#pragma once

#include "framework/QtVect.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroRealPath : public QuantumS {
  KRO_QUANTUM(QtKroRealPath, 72,
              (m_originalPath, Member<QtStr>),
              (m_controlByte, ByteEnum<KroControlByteWire>, KroControlByte::NoCheck),
              (m_composePaths, Member<QtVectS<QtStr>>))

 public:
  QtKroRealPath() = default;
  QtKroRealPath(RefPtr<QtStr> originalPath, KroControlByte controlByte, RefPtr<QtVectS<QtStr>> composePaths)
      : m_originalPath(static_cast<RefPtr<QtStr>&&>(originalPath)),
        m_controlByte(controlByte),
        m_composePaths(static_cast<RefPtr<QtVectS<QtStr>>&&>(composePaths)) {}
};

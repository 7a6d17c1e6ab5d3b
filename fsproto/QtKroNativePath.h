// QtKroNativePath: asks for the native form of an object named by handle
// (FromHandle) or by path (the other modes); both members always travel.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroNativePath : public QuantumS {
  KRO_QUANTUM(QtKroNativePath, 72,
              (m_mode, ByteEnum<KroNativePathWire>),
              (m_handle, Member<QtBytes>),
              (m_path, Member<QtStr>))

 public:
  QtKroNativePath() = default;
  QtKroNativePath(KroNativePath mode, RefPtr<QtBytes> handle, RefPtr<QtStr> path)
      : m_mode(mode), m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};

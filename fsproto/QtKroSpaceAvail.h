// QtKroSpaceAvail: asks for the free space of the volume that holds a path.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroSpaceAvail : public QuantumS {
  KRO_QUANTUM(QtKroSpaceAvail, 56,
              (m_path, Member<QtStr>))

 public:
  QtKroSpaceAvail() = default;
  explicit QtKroSpaceAvail(RefPtr<QtStr> path)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};

// QtKroReadLink: asks for the target of a symbolic link.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroReadLink : public QuantumS {
  KRO_QUANTUM(QtKroReadLink, 56,
              (m_path, Member<QtStr>))

 public:
  QtKroReadLink() = default;
  explicit QtKroReadLink(RefPtr<QtStr> path)
      : m_path(static_cast<RefPtr<QtStr>&&>(path)) {}
};

// QtSftpHandle: HANDLE: the opaque handle an OPEN or OPENDIR yields.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpHandle : public QuantumS {
  KRO_QUANTUM(QtSftpHandle, 40,
              (m_handle, Member<QtBytes>))
 public:
  QtSftpHandle() = default;
  explicit QtSftpHandle(const RefPtr<QtBytes>& handle)
      : m_handle(handle) {}

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpHandle* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpHandle*>(q.Get()); }
};

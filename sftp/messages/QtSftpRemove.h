// QtSftpRemove: REMOVE: the file to delete.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpRemove : public QuantumS {
  KRO_QUANTUM(QtSftpRemove, 40,
              (m_fileName, Member<QtStr>))
 public:
  QtSftpRemove() = default;
  explicit QtSftpRemove(const RefPtr<QtStr>& fileName)
      : m_fileName(fileName) {}

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpRemove* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpRemove*>(q.Get()); }
};

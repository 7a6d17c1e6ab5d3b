// QtSftpRename: RENAME: the old and the new path and the flags word of versions 5 and 6.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtSftpRename : public QuantumS {
  KRO_QUANTUM(QtSftpRename, 56,
              (m_oldPath, Member<QtStr>),
              (m_newPath, Member<QtStr>),
              (m_flags, Word32))
 public:
  QtSftpRename() = default;

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpRename* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpRename*>(q.Get()); }
};

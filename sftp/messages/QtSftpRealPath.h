// QtSftpRealPath: REALPATH: the path to make canonical; in version 6 also the control byte
// (whether the result is looked up) and the compose paths joined to it.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/QtVect.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/SftpEnums.h"

class QtSftpRealPath : public QuantumS {
  KRO_QUANTUM(QtSftpRealPath, 56,
              (m_originalPath, Member<QtStr>),
              (m_controlByte, sftp::RealPathControl, 1),
              (m_composePaths, Member<QtVectS<QtStr>>))
 public:
  QtSftpRealPath() = default;
  QtSftpRealPath(const RefPtr<QtStr>& originalPath, const RefPtr<QtVectS<QtStr>>& composePaths)
      : m_originalPath(originalPath), m_composePaths(composePaths) {}

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpRealPath* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpRealPath*>(q.Get()); }
};

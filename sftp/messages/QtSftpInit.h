// QtSftpInit: INIT: the highest protocol version a client asks for, and its extensions.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/QtVect.h"
#include "sftp/messages/QtSftpExtensionPair.h"

class QtSftpInit : public QuantumS {
  KRO_QUANTUM(QtSftpInit, 48,
              (m_version, Word32, 6),
              (m_extensions, Member<QtVectS<QtSftpExtensionPair>>))
 public:
  QtSftpInit() = default;

  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpInit* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpInit*>(q.Get()); }
};

// QtSftpVersion: VERSION: the protocol version the server selected, and its extensions.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/QtVect.h"
#include "sftp/messages/QtSftpExtensionPair.h"

class QtSftpVersion : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpVersion, 48,
                        (m_version, Word32),
                        (m_extensions, Member<QtVectS<QtSftpExtensionPair>>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpVersion* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpVersion*>(q.Get()); }
};

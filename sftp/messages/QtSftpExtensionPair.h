// QtSftpExtensionPair: One named extension with its uninterpreted data: an extension of the version
// handshake or an extended attribute of a file.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

class QtSftpExtensionPair : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpExtensionPair, 48,
                        (m_name, Member<QtStr>),
                        (m_data, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpExtensionPair* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpExtensionPair*>(q.Get()); }
};

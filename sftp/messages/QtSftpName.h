// QtSftpName: One directory entry: a file name and its attributes. The long name of
// versions 2 and 3 is no member: the packet encoder builds it on the wire.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpAttrs.h"

class QtSftpName : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpName, 48,
                        (m_fileName, Member<QtStr>),
                        (m_attrs, Member<QtSftpAttrs>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpName* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpName*>(q.Get()); }
};

// QtSftpMkDir: MKDIR: the directory to create and its attributes.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpAttrs.h"

class QtSftpMkDir : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpMkDir, 48,
                        (m_path, Member<QtStr>),
                        (m_attrs, Member<QtSftpAttrs>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpMkDir* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpMkDir*>(q.Get()); }
};

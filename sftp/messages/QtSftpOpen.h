// QtSftpOpen: OPEN in the version 5 and 6 form: the file name, the desired-access mask
// (ACE mask bits), the flags word (disposition in the low three bits, then
// append, atomic append and text mode) and the attributes of a new file.
// Older versions' pflags are translated at the wire.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "sftp/messages/QtSftpAttrs.h"

class QtSftpOpen : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpOpen, 56,
                        (m_fileName, Member<QtStr>),
                        (m_desiredAccess, Word32),
                        (m_flags, Word32),
                        (m_attrs, Member<QtSftpAttrs>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpOpen* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpOpen*>(q.Get()); }
};

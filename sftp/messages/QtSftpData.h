// QtSftpData: DATA: the bytes a READ yields and the end-of-file flag of version 6.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpData : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpData, 48,
                        (m_data, Member<QtBytes>),
                        (m_endOfFile, Bool))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpData* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpData*>(q.Get()); }
};

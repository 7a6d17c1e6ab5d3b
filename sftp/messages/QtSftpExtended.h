// QtSftpExtended: EXTENDED: the extension request name and its raw request data.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

class QtSftpExtended : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpExtended, 48,
                        (m_request, Member<QtStr>),
                        (m_data, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpExtended* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpExtended*>(q.Get()); }
};

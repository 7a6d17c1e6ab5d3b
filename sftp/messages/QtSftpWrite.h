// QtSftpWrite: WRITE: handle, offset and the bytes to write. A decoded WRITE shows the
// bytes of the input buffer (a QtBytes view) wherever the decoder was given
// that buffer, so the data is not copied on its way to the file.
#pragma once

#include <cstdint>

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSftpWrite : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSftpWrite, 56,
                        (m_handle, Member<QtBytes>),
                        (m_offset, Word64),
                        (m_data, Member<QtBytes>))
 public:
  // The object as this class, or null when the reference is empty or holds
  // another class.
  static QtSftpWrite* Cast(const RefPtr<QuantumS>& q) { return dynamic_cast<QtSftpWrite*>(q.Get()); }
};

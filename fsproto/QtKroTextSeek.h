// QtKroTextSeek: positions a file opened in text mode at a line.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroTextSeek : public QuantumS {
  KRO_QUANTUM(QtKroTextSeek, 64,
              (m_handle, Member<QtBytes>),
              (m_lineNumber, Word64))

 public:
  QtKroTextSeek() = default;
  QtKroTextSeek(RefPtr<QtBytes> handle, uint64_t lineNumber)
      : m_handle(static_cast<RefPtr<QtBytes>&&>(handle)), m_lineNumber(lineNumber) {}
};

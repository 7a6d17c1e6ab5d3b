// QtKroTextSeek: positions a file opened in text mode at a line.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroTextSeek : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroTextSeek, 64,
                        (m_handle, ConstMember<QtBytes>),
                        (m_lineNumber, Word64))
};

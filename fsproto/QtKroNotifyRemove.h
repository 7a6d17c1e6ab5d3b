// QtKroNotifyRemove: a provider removed a file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

// Pairs the removed file's path with m_handlerIdx, which tells the receiver whose path it is.
class QtKroNotifyRemove : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroNotifyRemove, 64,
                        (m_handlerIdx, Word32),
                        (m_path, ConstMember<QtStr>))
};

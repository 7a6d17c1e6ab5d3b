// QtKroNotifyTransfer: a provider closed a file that was written to, created or
// resized.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroNotifyTransfer : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroNotifyTransfer, 96,
                        (m_handlerIdx, Word32),
                        (m_nativePath, ConstMember<QtStr>),
                        (m_createdNewFile, Bool, false),
                        (m_resizedFile, Bool, false),
                        (m_bytesWritten, Word64),
                        (m_endedBy, Enum8<KroEndedByWire>))
};

// QtKroNotifyRename: a rename moved a file, possibly from one mount to another.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroNotifyRename : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroNotifyRename, 80,
                        (m_oldHandlerIdx, Word32),
                        (m_newHandlerIdx, Word32),
                        (m_oldNativePath, ConstMember<QtStr>),
                        (m_newNativePath, ConstMember<QtStr>))
};

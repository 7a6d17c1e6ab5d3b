// QtKroWinPathReply: the Windows form of a path, its long form, and whether the
// mount's directory or file name lists refuse it.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroWinPathReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroWinPathReply, 80,
                        (m_winPath, ConstMember<QtStr>),
                        (m_longPath, ConstMember<QtStr>),
                        (m_dirBlocked, Bool, false),
                        (m_fileBlocked, Bool, false))
};

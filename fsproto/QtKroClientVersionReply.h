// QtKroClientVersionReply: the SSH client's version string exactly as the
// client sent it: untrusted text for whoever shows or logs it.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"

class QtKroClientVersionReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroClientVersionReply, 56,
                        (m_versionUnsanitized, ConstMember<QtStr>))
};

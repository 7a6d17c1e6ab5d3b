// QtKroName: one directory entry: a name (or a resulting path) and its
// attributes.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroAttrs.h"

class QtKroName : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroName, 64,
                        (m_fileName, ConstMember<QtStr>),
                        (m_attrs, ConstMember<QtKroAttrs>))
};

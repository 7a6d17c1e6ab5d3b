// QtKroUnblock: releases a locked byte range of an open file.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroWire.h"

class QtKroUnblock : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroUnblock, 72,
                        (m_handle, ConstMember<QtBytes>),
                        (m_offset, Word64),
                        (m_length, Word64))
};

// QtKroEvAuxNr: a number (a file size or offset).
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

class QtKroEvAuxNr : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEvAuxNr, 56,
                        (m_nr, Word64))
};

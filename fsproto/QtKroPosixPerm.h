// QtKroPosixPerm: internal: asks for the POSIX permission bits for directories
// and files.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

class QtKroPosixPerm : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroPosixPerm, 48)
};

// QtKroEof: ends a file-system component's work.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

class QtKroEof final : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroEof, 48)
};

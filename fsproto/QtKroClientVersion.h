// QtKroClientVersion: internal: asks for the client's version text.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

class QtKroClientVersion : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroClientVersion, 48)
};

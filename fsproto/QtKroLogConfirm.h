// QtKroLogConfirm: acknowledges a log message; no component of this system
// sends it.
#pragma once

#include "framework/QuantumDecl.h"
#include "fsproto/KroWire.h"

class QtKroLogConfirm : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroLogConfirm, 48)
};

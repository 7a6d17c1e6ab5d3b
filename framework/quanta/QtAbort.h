// QtAbort: Asks the receiving writer or connector to stop at once.
// No fields: its body is empty, so it travels as 00 00 00 00.
#pragma once

#include "framework/QuantumDecl.h"

class QtAbort : public QuantumS {
  KRO_QUANTUM(QtAbort, 48)
};

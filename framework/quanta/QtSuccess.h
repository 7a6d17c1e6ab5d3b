// QtSuccess: A confirmation without content, sent on a reply port.
// No fields: its body is empty, so it travels as 00 00 00 00.
#pragma once

#include "framework/QuantumDecl.h"

class QtSuccess : public QuantumS {
  KRO_QUANTUM(QtSuccess, 48)
};

// QtEof: End of a stream of quanta.
// No fields: its body is empty, so it travels as 00 00 00 00.
#pragma once

#include "framework/QuantumDecl.h"

class QtEof : public QuantumS {
  KRO_QUANTUM(QtEof, 48)
};

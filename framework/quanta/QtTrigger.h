// QtTrigger: A wake-up without content (the acknowledgement that an
// acknowledged reader waits for).
// No fields: its body is empty, so it travels as 00 00 00 00.
#pragma once

#include "framework/QuantumDecl.h"

class QtTrigger : public QuantumS {
  KRO_QUANTUM(QtTrigger, 48)
};

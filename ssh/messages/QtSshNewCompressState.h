// QtSshNewCompressState: for one direction, the compression algorithm that
// takes effect at the delayed-compression switch point: null when delayed
// compression does not apply, an empty text when the two sides' lists have
// nothing in common.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSshNewCompressState : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshNewCompressState, 0,
                        (m_newCompressAlg, ssh::Text))
};

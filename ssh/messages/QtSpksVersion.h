// QtSpksVersion: the "version" packet of the public-key subsystem.
#pragma once

#include "framework/QuantumDecl.h"
#include "ssh/messages/SshWire.h"

class QtSpksVersion : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSpksVersion, 0, (m_version, Word32, 2))
};

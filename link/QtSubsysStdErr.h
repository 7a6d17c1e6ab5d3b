// QtSubsysStdErr: bytes for the client's standard error stream, sent to the
// SSH server on standard output beside the client's ordinary data.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSubsysStdErr : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSubsysStdErr, 56,
                        (m_data, Member<QtBytes>))
};

// QtTlsSuite: one cipher suite, an element of a hello's list.
#pragma once

#include "tls/TlsWire.h"

class QtTlsSuite : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsSuite, 0, (m_suite, Enum16<TlsSuite>))
};

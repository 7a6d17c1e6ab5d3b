// QtTlsVersion: one protocol version, an element of a hello's list.
#pragma once

#include "tls/TlsWire.h"

class QtTlsVersion : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsVersion, 0, (m_version, Enum16<TlsVersion>))
};

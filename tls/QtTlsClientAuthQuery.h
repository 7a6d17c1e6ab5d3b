// QtTlsClientAuthQuery: the peer asks for a client certificate; the answer goes to
// m_outCredentials. Nothing of it is written.
#pragma once

#include "tls/TlsWire.h"

class QtTlsClientAuthQuery : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsClientAuthQuery, 0,
                        (m_credentials, Local<Quantum>),
                        (m_context, Local<Quantum>),
                        (m_outCredentials, Local<Quantum>))
};

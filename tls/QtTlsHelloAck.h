// QtTlsHelloAck: a hello and the port that takes the answer to it.
#pragma once

#include "tls/TlsWire.h"
#include "tls/QtTlsHello.h"

class QtTlsHelloAck : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsHelloAck, 0,
                        (m_hello, Member<QtTlsHello>),
                        (m_outAck, Local<Quantum>))
};

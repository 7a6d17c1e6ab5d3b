// QtTlsRenegotiate: asks for a new negotiation with these request flags.
#pragma once

#include "tls/TlsWire.h"

class QtTlsRenegotiate : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsRenegotiate, 0,
                        (m_reqFlags, Word32),
                        (m_credentials, Local<Quantum>))
};

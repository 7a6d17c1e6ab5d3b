// QtTlsSetup: sets up one side of a TLS connection: the side, the name of the peer it expects,
// the request flags and how far a handshake has come.
#pragma once

#include "tls/TlsWire.h"

class QtTlsSetup : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsSetup, 0,
                        (m_side, Enum<TlsSide>, TlsSide::Client),
                        (m_targetName, Member<QtStr>),
                        (m_reqFlags, Word32),
                        (m_credentials, Local<Quantum>),
                        (m_handshake, Enum<TlsHandshake>, TlsHandshake::None),
                        (m_context, Local<Quantum>))
};

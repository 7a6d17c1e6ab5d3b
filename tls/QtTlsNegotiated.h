// QtTlsNegotiated: a negotiation ended; the flags it returned and where its outcome goes.
#pragma once

#include "tls/TlsWire.h"

class QtTlsNegotiated : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsNegotiated, 0,
                        (m_retFlags, Word32),
                        (m_credentials, Local<Quantum>),
                        (m_context, Local<Quantum>),
                        (m_outConfirm, Local<Quantum>),
                        (m_outError, Local<Quantum>))
};

// QtTlsNegotiateReply: one step of a negotiation with its request flags and the ports that take
// its data, credentials and context.
#pragma once

#include "tls/TlsWire.h"

class QtTlsNegotiateReply : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsNegotiateReply, 0,
                        (m_reqFlags, Word32),
                        (m_credentials, Local<Quantum>),
                        (m_context, Local<Quantum>),
                        (m_outData, Local<Quantum>),
                        (m_outCredentials, Local<Quantum>),
                        (m_outContext, Local<Quantum>))
};

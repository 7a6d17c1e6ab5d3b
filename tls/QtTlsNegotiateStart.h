// QtTlsNegotiateStart: a negotiation starts, and why.
#pragma once

#include "tls/TlsWire.h"

class QtTlsNegotiateStart : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsNegotiateStart, 0,
                        (m_reason, Enum<TlsNegStartReason>, TlsNegStartReason::Handshake),
                        (m_outReply, Local<Quantum>))
};

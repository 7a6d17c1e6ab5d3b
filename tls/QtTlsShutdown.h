// QtTlsShutdown: close the TLS connection; an empty body.
#pragma once

#include "tls/TlsWire.h"

class QtTlsShutdown : public QuantumS {
  KRO_QUANTUM(QtTlsShutdown, 0)
  QtTlsShutdown() = default;
};

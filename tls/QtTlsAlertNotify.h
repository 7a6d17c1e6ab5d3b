// QtTlsAlertNotify: an alert: whether it came in plaintext, its level and its description.
#pragma once

#include "tls/TlsWire.h"

class QtTlsAlertNotify : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsAlertNotify, 0,
                        (m_plaintext, Bool),
                        (m_level, Enum8<TlsAlertLevel>),
                        (m_desc, Enum8<TlsAlertDesc>, TlsAlertDesc::CloseNotify))
};

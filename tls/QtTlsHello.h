// QtTlsHello: a hello: its side, the record-layer version, the version in the hello, the versions
// and suites offered, the session id and a pre-shared key.
#pragma once

#include "tls/TlsWire.h"
#include "tls/QtTlsSuite.h"
#include "tls/QtTlsVersion.h"

class QtTlsHello : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtTlsHello, 0,
                        (m_side, Enum<TlsSide>, TlsSide::Client),
                        (m_recordVersion, Enum16<TlsVersion>),
                        (m_helloVersion, Enum16<TlsVersion>),
                        (m_supportedVersions, Member<QtVectS<QtTlsVersion>>),
                        (m_cipherSuites, Member<QtVectS<QtTlsSuite>>),
                        (m_sessionId, Member<QtBytes>),
                        (m_preSharedKey, Member<QtBytes>))
};

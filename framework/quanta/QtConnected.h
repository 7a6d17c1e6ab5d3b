// QtConnected: an outgoing TCP connection stands: the connected socket and
// the address and port connected to (the proxy's, when a proxy connector
// passes on the connection to its proxy).
//
// m_s belongs to this process: it is never written, and a decoded
// QtConnected holds no socket.
#pragma once

#include "framework/QtSocket.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtConnected : public QuantumS {
  KRO_QUANTUM(QtConnected, 80,
              (m_s, Local<QtSocket>),
              (m_remoteHost, Member<QtStr>),
              (m_remotePort, Word16, 0))

 public:
  QtConnected() = default;
  QtConnected(RefPtr<QtSocket> s, RefPtr<QtStr> remoteHost, uint16_t remotePort)
      : m_s(static_cast<RefPtr<QtSocket>&&>(s)),
        m_remoteHost(static_cast<RefPtr<QtStr>&&>(remoteHost)),
        m_remotePort(remotePort) {}
};

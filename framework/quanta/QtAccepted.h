// QtAccepted: one connection a listener accepted: the connected socket and
// the peer's address and port.
//
// m_s belongs to this process: it is never written, and a decoded
// QtAccepted holds no socket.
#pragma once

#include "framework/QtSocket.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtAccepted : public QuantumS {
  KRO_QUANTUM(QtAccepted, 80,
              (m_s, Local<QtSocket>),
              (m_remoteHost, ConstMember<QtStr>),
              (m_remotePort, Word16, 0))

 public:
  QtAccepted() = default;
  QtAccepted(RefPtr<QtSocket> s, RefPtr<QtStr> remoteHost, uint16_t remotePort)
      : m_s(static_cast<RefPtr<QtSocket>&&>(s)),
        m_remoteHost(static_cast<RefPtr<QtStr>&&>(remoteHost)),
        m_remotePort(remotePort) {}
};

// QtConnectProxySuccess: the proxy connector's report that the target is
// reached: the target as it went into the proxy request (or the address
// connected to without a proxy) and its port.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"

class QtConnectProxySuccess : public QuantumS {
  KRO_QUANTUM(QtConnectProxySuccess, 72,
              (m_targetHost, ConstMember<QtStr>),
              (m_targetPort, Word16, 0))

 public:
  QtConnectProxySuccess() = default;
  // Shares the host text; it is not copied.
  QtConnectProxySuccess(RefPtr<QtStr> targetHost, uint16_t targetPort)
      : m_targetHost(static_cast<RefPtr<QtStr>&&>(targetHost)), m_targetPort(targetPort) {}
};

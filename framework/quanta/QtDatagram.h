// QtDatagram: one datagram: the remote IP address as text, the remote port
// and the payload.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

class QtDatagram : public QuantumS {
  KRO_QUANTUM(QtDatagram, 80,
              (m_remoteIp, Member<QtStr>),
              (m_remotePort, Word16, 0),
              (m_data, Member<QtBytes>))

 public:
  QtDatagram() = default;
};

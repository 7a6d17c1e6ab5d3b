// QtDatagramSendError: a datagram whose sending failed, with the error.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtDatagram.h"
#include "framework/quanta/QtError.h"

class QtDatagramSendError : public QuantumS {
  KRO_QUANTUM(QtDatagramSendError, 72,
              (m_datagram, Member<QtDatagram>),
              (m_error, Member<QtError>))

 public:
  QtDatagramSendError() = default;
};

// QtBindAck: the local address and port a socket connector bound its
// outgoing socket to, sent before it connects. The connector waits for one
// QtTrigger through m_outAck before it goes on.
//
// m_outAck is a port of this process: it is never written, and a decoded
// QtBindAck has none (only a receiver in the same process can answer).
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "framework/quanta/QtTrigger.h"

class QtBindAck : public QuantumS {
  KRO_QUANTUM(QtBindAck, 80,
              (m_host, ConstMember<QtStr>),
              (m_port, Word16, 0),
              (m_outAck, Local<QtOutPort<QtTrigger>>))

 public:
  QtBindAck() = default;
};

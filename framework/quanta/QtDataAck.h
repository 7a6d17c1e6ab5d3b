// QtDataAck: a block of data read in acknowledged mode, with the reply port
// on which the receiver sends one QtTrigger once it has taken the block.
//
// m_outAck is a port of this process: it is never written, and a decoded
// QtDataAck has none.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtTrigger.h"

class QtDataAck : public QuantumS {
  KRO_QUANTUM(QtDataAck, 72,
              (m_data, Member<QtBytes>),
              (m_outAck, Local<QtOutPort<QtTrigger>>))

 public:
  QtDataAck() = default;
  QtDataAck(RefPtr<QtBytes> data, RefPtr<QtOutPort<QtTrigger>> outAck)
      : m_data(static_cast<RefPtr<QtBytes>&&>(data)),
        m_outAck(static_cast<RefPtr<QtOutPort<QtTrigger>>&&>(outAck)) {}
};

// QtKroLog: one log record (a ServiceLog encoding) with its event code and the
// internal flag of the request that caused it; the flag reads back false from
// the wire. m_outConfirm is the port on which a receiver may confirm the
// record; it lives in memory only (never encoded, null after decoding) and
// shows in dumps.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"
#include "fsproto/QtKroLogConfirm.h"

class QtKroLog : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroLog, 72,
                        (m_code, Enum<KroLogCodeWire>),
                        (m_data, ConstMember<QtBytes>),
                        (m_internal, kro::PeerFalse, false),
                        (m_outConfirm, Local<QtOutPort<QtKroLogConfirm>>))

 public:
  // A record without a confirmation port.
  QtKroLog(KroLogCode code, const RefPtrConst<QtBytes>& data, bool internal)
      : m_code(code), m_data(data), m_internal(internal) {}
};

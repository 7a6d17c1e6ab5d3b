// QtKroLog: one log record (a ServiceLog encoding) with its event code and the
// internal flag of the request that caused it; the flag reads back false from
// the wire.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"
#include "fsproto/KroEnums.h"
#include "fsproto/KroWire.h"

class QtKroLog : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtKroLog, 72,
                        (m_code, Enum<KroLogCodeWire>),
                        (m_data, ConstMember<QtBytes>),
                        (m_internal, kro::PeerFalse, false))
};

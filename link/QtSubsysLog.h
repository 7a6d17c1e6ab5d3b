// QtSubsysLog: one log record for the SSH server, which owns the logs: the
// server's event id, a second id the server may reduce the event to (0 for
// none) and the record as the bytes of one encoded ServiceLog.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSubsysLog : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSubsysLog, 64,
                        (m_code, Word32, 0),
                        (m_suppressTo, Word32, 0),
                        (m_data, Member<QtBytes>))
};

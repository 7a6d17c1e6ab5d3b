// QtSubsysLog: one log record for the SSH server, which owns the logs: the
// server's event id, a second id the server may reduce the event to (0 for
// none) and the record as the bytes of one encoded ServiceLog.
#pragma once

#include "framework/QuantumDecl.h"
#include "framework/quanta/QtBytes.h"

class QtSubsysLog : public QuantumS {
  KRO_QUANTUM(QtSubsysLog, 64,
              (m_code, Word32, 0),
              (m_suppressTo, Word32, 0),
              (m_data, Member<QtBytes>))

 public:
  QtSubsysLog() = default;
  // Shares data with whoever built it.
  QtSubsysLog(uint32_t code, uint32_t suppressTo, RefPtr<QtBytes> data)
      : m_code(code), m_suppressTo(suppressTo), m_data(static_cast<RefPtr<QtBytes>&&>(data)) {}
};

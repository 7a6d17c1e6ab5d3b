// SubsysLog: a log record for the SSH server: a ServiceLog with the server's
// event id and the id the server may reduce the event to (0 for none). The
// caller fills the items and sets the two ids, then MakeQuantum turns the
// record into the QtSubsysLog that goes to the server on standard error.
#pragma once

#include <cstdint>

#include "framework/ServiceLog.h"
#include "link/QtSubsysLog.h"

class SubsysLog : public ServiceLog {
 public:
  explicit SubsysLog(uint64_t reserve = 0, uint8_t encodeFormatVersion = 2, uint8_t decodeFormatVersion = 2)
      : ServiceLog(reserve, encodeFormatVersion, decodeFormatVersion) {}

  // Appends the group heading "parameters", under which a failed operation's
  // fields follow; returns this record for chaining.
  SubsysLog& AddParameters();

  // A new QtSubsysLog with both ids and the record encoded in this record's
  // format version. The record is left as it is and can be sent again.
  RefPtr<QtSubsysLog> MakeQuantum() const;

  uint32_t m_code = 0;
  uint32_t m_suppressTo = 0;
};

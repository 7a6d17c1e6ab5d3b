// KroLogPort: the log port of a receiver that keeps only the records of a
// level (the server, as the launcher tells it). The components that log
// leave out what it would drop before building the record, so a STAT at the
// default level costs no record at all.
#pragma once

#include <cstdint>

#include "framework/QtOutPort.h"
#include "fsproto/QtKroLog.h"
#include "link/SubsysLogLevel.h"

class KroLogPort final : public QtOutPort<QtKroLog> {
 public:
  explicit KroLogPort(SubsysLogLevel kept) : m_kept(kept) {}
  SubsysLogLevel Kept() const { return m_kept; }

 private:
  const SubsysLogLevel m_kept;
};

// Whether a record with this code and internal flag, sent through port, can
// be kept by its receiver: false without a port, true for a port that keeps
// every record.
bool KroLogWanted(const QtOutPort<QtKroLog>* port, bool internal, uint32_t code);

#pragma once
// The SSH server's event ids of the file-system layer's log records, and
// whether a record can be kept at a log level before it is built.

#include <cstdint>

#include "base/SeqPtr.h"
#include "link/SubsysLogLevel.h"

// The two event codes of a QtSubsysLog for a file-system log record.
struct SubsysEventIds {
  uint32_t code;
  uint32_t suppressTo;
};

// Maps a file-system log code (with the record's internal flag and its
// encoded bytes, which decide one case) to the server's event codes.
SubsysEventIds KroLogCodeToEventId(bool internal, uint32_t code, SeqPtr<unsigned char> data);

// Whether a record with this code and internal flag can be kept at the
// level, before its items exist: where the items decide the event (a
// successful RealPath), it can when either of its events can.
bool KroLogMayBeKept(bool internal, uint32_t code, SubsysLogLevel kept);

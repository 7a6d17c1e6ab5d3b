#pragma once
// The SSH server's event ids of the file-system layer's log records, and
// whether a record can be kept at a log level before it is built.

#include <cstdint>

#include "base/SeqPtr.h"
#include "link/SubsysLogLevel.h"

class ServiceLog;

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
// successful RealPath), it can when either of its events can. lookupMiss:
// the record is known to be a lookup that found nothing (below).
bool KroLogMayBeKept(bool internal, uint32_t code, SubsysLogLevel kept, bool lookupMiss = false);

// A lookup that found nothing: a failed STAT, LSTAT or FSTAT (a code of
// the STAT failure band) whose status is "no such file" or "no such path".
bool KroLogIsLookupMiss(uint32_t code, uint32_t statusCode);
// Whether a record with this code can be such a lookup: only those need
// their items read (KroLogRecordIsLookupMiss).
bool KroLogMayBeLookupMiss(uint32_t code);
// Whether a server event can hold such a record.
bool SubsysEventMayBeLookupMiss(uint32_t eventId);
// Whether a record is such a lookup, from its items: its "statusCode", and
// its "code" unless the code is given. The record as built, or encoded.
bool KroLogItemsAreLookupMiss(const ServiceLog& record, uint32_t code = 0);
bool KroLogRecordIsLookupMiss(SeqPtr<unsigned char> data, uint32_t code = 0);

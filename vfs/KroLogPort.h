// KroLogPort: the log port of a receiver that keeps only the records of a
// level (the server, as the launcher tells it). The components that log
// leave out what it would drop before building the record, so a STAT at the
// default level costs no record at all.
//
// The port reaches every provider with its initialisation, so it also
// carries the session's dropped event: the server sets it once it has
// dropped the session (its control stream ended, or the client can no
// longer take replies). Requests already being worked on are still
// answered then, but a provider that is still making a connection for the
// session gives it up instead of holding the session's end. The input
// ended event is set once the client's input has ended (it sends no more
// requests, though it may still take replies): a provider then waits no
// longer than a short grace for a server that does not answer.
#pragma once

#include <cstdint>

#include "base/Guards.h"
#include "base/WaitForManyObjects.h"
#include "framework/QtOutPort.h"
#include "fsproto/QtKroLog.h"
#include "link/SubsysLogLevel.h"

class KroLogPort final : public QtOutPort<QtKroLog> {
 public:
  explicit KroLogPort(SubsysLogLevel kept)
      : m_kept(kept), m_dropped(CreateManualResetEventOrThrow()), m_inputEnded(CreateManualResetEventOrThrow()) {}
  SubsysLogLevel Kept() const { return m_kept; }
  // Manual reset; once set they stay set.
  HANDLE DroppedEvent() const { return m_dropped.Get(); }
  HANDLE InputEndedEvent() const { return m_inputEnded.Get(); }

 private:
  const SubsysLogLevel m_kept;
  AutoHandle m_dropped;
  AutoHandle m_inputEnded;
};

// The dropped and input ended events of the session whose log port this
// is; null for a port that is not a session's.
HANDLE KroSessionDroppedEvent(const QtOutPort<QtKroLog>* port);
HANDLE KroSessionInputEndedEvent(const QtOutPort<QtKroLog>* port);

// Whether a record with this code and internal flag, sent through port, can
// be kept by its receiver: false without a port, true for a port that keeps
// every record. lookupMiss: the record is a lookup that found nothing
// (KroLogIsLookupMiss), kept only with every operation.
bool KroLogWanted(const QtOutPort<QtKroLog>* port, bool internal, uint32_t code, bool lookupMiss = false);

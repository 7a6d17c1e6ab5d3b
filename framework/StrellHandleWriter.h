// StrellHandleWriter: writes the QtBytes it receives to a handle, in order,
// with overlapped writes of between the preferred and the largest write
// size (ending at the end of a received block where the limits allow). A
// QtEof ends it once everything before it is written (a disk file is cut
// there); a QtAbort ends it at once, dropping what is not written. After
// each write it puts the running total as a QtBytesCount, and now and then
// the measured throughput as a QtDataRate, while those out-ports are linked.
#pragma once

#include <cstdint>

#include "framework/QtHandle.h"
#include "framework/QuantaStore.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"

class StrellHandleWriter : public StrellComponent {
 public:
  explicit StrellHandleWriter(uint64_t writeSize);
  StrellHandleWriter(uint64_t writeSize, uint64_t maxWriteSize);

  ComponentCategory GetKind() const override { return ComponentCategory::Sink; }
  void Run() override;

  // Less than the preferred write size waits until the controller has
  // nothing else to run (its flush pass), unless more is already queued:
  // replies and log records that one request produces, or many pipelined
  // requests, then leave in one write. Set before the writer runs.
  void SetGatherUntilIdle(bool on) { m_gatherUntilIdle = on; }

  AutoInPort<QtHandle> m_handleIn;
  AutoInPort<QtBytes> m_bytesIn;
  AutoInPort<QtEof> m_eofIn;
  AutoInPort<QtAbort> m_abortIn;
  AutoInPort<QtError> m_errorIn;
  AutoOutPort<QtDataRate> m_rateOut;
  AutoOutPort<QtBytesCount> m_countOut;

 protected:
  uint64_t m_writeSize;
  uint64_t m_maxWriteSize;
  bool m_gatherUntilIdle = false;
};

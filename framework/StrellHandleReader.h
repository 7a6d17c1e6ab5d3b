// StrellHandleReader: reads a file or pipe handle with overlapped reads and
// emits what it reads as QtBytes, then one QtEof at the end of the stream
// (a broken pipe is the normal end). Before each QtBytes it puts the running
// total as a QtBytesCount while that out-port is linked. The handle comes as
// a QtHandle on the handle in-port; the reader never blocks the
// controller's thread: a pending read's event is a wait object of the
// controller.
#pragma once

#include <cstdint>

#include "framework/QtHandle.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtDataAck.h"
#include "framework/quanta/QtEof.h"

class StrellHandleReader : public StrellComponent {
 public:
  // Each read asks for bufferSize bytes (at least 1).
  explicit StrellHandleReader(uint64_t bufferSize);

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  void Run() override;

  // After a read that brought data, the next one starts only when the
  // controller has nothing else to run (its flush pass): what was read is
  // handled first, a read then finds all that arrived meanwhile, and no
  // read is tried in vain between requests. Set before the reader runs.
  void SetReadWhenIdle(bool on) { m_readWhenIdle = on; }
  // A pending read goes on only when the controller waits idle: busy
  // cycles do not poll the handle (StrellCtlST::SetIdleIo). For a stream
  // that may wait until the requests in hand are served. Set before the
  // reader runs.
  void SetIdleIo(bool on) { m_idleIo = on; }
  // Every block read is withheld from dumps (QtWithheldBytes): for a
  // stream that carries secrets, such as settings, whose messages are
  // dumped once decoded, with their secrets by length. Set before the
  // reader runs.
  void SetWithheld(bool on) { m_withheld = on; }

  AutoInPort<QtHandle> m_handleIn;
  AutoOutPort<QtBytes> m_dataOut;
  AutoOutPort<QtDataAck> m_ackOut;
  AutoOutPort<QtEof> m_eofOut;
  AutoOutPort<QtBytesCount> m_countOut;

 protected:
  // Acknowledged mode: after each QtBytes, wait until the receiver puts a
  // QtTrigger on the out-port carried by the QtDataAck.
  void WaitForAck(const RefPtr<QtBytes>& data);

  uint64_t m_bufferSize;
  bool m_waitForAck = false;
  bool m_readWhenIdle = false;
  bool m_idleIo = false;
  bool m_withheld = false;
};

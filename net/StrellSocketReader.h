// StrellSocketReader: receives from one connected socket with overlapped
// WSARecv, emits every received block as a QtBytes and, at the peer's end
// of stream, one QtEof, then ends. The socket arrives as a QtSocket, or as
// a QtSocketReader with bytes (and possibly the end of stream) already
// received. A QtBandwidthCtrl limits the receive rate. The reader never
// reads faster than its consumer takes the data: the put of each block
// waits while the consumer's in-port is full.
#pragma once

#include <cstdint>

#include "framework/QtSocket.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtSocketReader.h"
#include "net/Bandwidth.h"

class StrellSocketReader : public StrellComponent {
 public:
  StrellSocketReader();
  explicit StrellSocketReader(uint64_t recvSize);

  ComponentCategory GetKind() const override { return ComponentCategory::Source; }
  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  void Run() override;
  // How the controller treats the component once its parent is gone.
  void SetOrphanMode(OrphanMode mode) { m_orphanMode = mode; }

  AutoInPort<QtSocket> m_socketIn;
  AutoInPort<QtSocketReader> m_socketReaderIn;
  AutoInPort<QtBandwidthCtrl> m_bandwidthIn;
  AutoOutPort<QtBytes> m_dataOut;
  AutoOutPort<QtEof> m_eofOut;
  AutoOutPort<QtBytesCount> m_countOut;

 private:
  void Forward(const RefPtr<QtBytes>& data);

  uint64_t m_recvSize;
  uint64_t m_total = 0;
  BandwidthLimit m_limit;
};

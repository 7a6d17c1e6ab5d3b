// StrellSocketWriter: sends the QtBytes that reach it over one connected
// socket with overlapped WSASend, gathering queued blocks up to the send
// size into one send. On QtEof (taken only after every byte before it has
// been sent) it shuts the sending side down and ends once the peer has
// taken the end of stream: FD_CLOSE, or the connection seen in FIN_WAIT_2
// or TIME_WAIT in the TCP table, within 5 seconds. QtAbort ends it at once
// (an outstanding send is cancelled). QtBandwidthCtrl limits the rate;
// QtBytesCount and QtDataRate report progress while linked.
#pragma once

#include <cstdint>

#include "framework/QtSocket.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtAbort.h"
#include "framework/quanta/QtBandwidthCtrl.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtBytesCount.h"
#include "framework/quanta/QtDataRate.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"
#include "net/Bandwidth.h"
#include "platform/Sockets.h"

class StrellSocketWriter : public StrellComponent {
 public:
  StrellSocketWriter();
  StrellSocketWriter(uint64_t sendSize, uint64_t largestSend);

  ComponentCategory GetKind() const override { return ComponentCategory::Sink; }
  FiberStackParams GetStackParams() const override { return FiberStackParams{4096, 0x40000, false}; }
  void Run() override;
  // How the controller treats the component once its parent is gone.
  void SetOrphanMode(OrphanMode mode) { m_orphanMode = mode; }

  AutoInPort<QtSocket> m_socketIn;
  AutoInPort<QtBytes> m_dataIn;
  AutoInPort<QtEof> m_eofIn;
  AutoInPort<QtAbort> m_abortIn;
  AutoInPort<QtBandwidthCtrl> m_bandwidthIn;
  AutoInPort<QtError> m_errorIn;
  AutoOutPort<QtDataRate> m_rateOut;
  AutoOutPort<QtBytesCount> m_countOut;

  // The MIB state of the connection in the TCP table, or 0 when there is
  // no answer; fills the identity on first use.
  DWORD CheckTcpState(SOCKET s);

  uint64_t m_sendSize;
  uint64_t m_largestSend;
  uint32_t m_eofTimeout = 5000;

  // The connection as the TCP table shows it.
  struct Identity {
    uint32_t state = 0;  // 0 unknown, 1 unusable, 2 IPv4, 3 IPv6
    BYTE localAddr[16] = {};
    uint32_t localScope = 0;
    uint32_t localPort = 0;
    BYTE remoteAddr[16] = {};
    uint32_t remoteScope = 0;
    uint32_t remotePort = 0;
  } m_identity;

 private:
  BandwidthLimit m_limit;
};

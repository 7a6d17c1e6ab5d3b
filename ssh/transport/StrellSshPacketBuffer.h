// StrellSshPacketBuffer: queues the packets that the protocol components
// send, in front of the packet encoder: one queue for transport packets and
// two for the higher layers (high and low priority). It passes them on as
// fast as the encoder takes them, transport packets first, bounds what each
// queue holds (small until user authentication has succeeded), tells the
// connection layer when a higher-layer queue is getting full, ends the
// session when a queue stays full for a minute, and shuts the higher layers
// off on request, reporting when what they had queued has gone on.
#pragma once

#include <cstdint>
#include <deque>

#include "framework/StrellComponent.h"
#include "ssh/messages/QtSshOutPacket.h"
#include "ssh/messages/QtSshPacketBufferStatus.h"
#include "ssh/messages/QtSshShutdownHigherLayers.h"
#include "ssh/messages/QtSshUserAuthSuccess.h"

class StrellSshPacketBuffer : public StrellComponent {
 public:
  static constexpr uint64_t kLimitBeforeAuth = 8192;
  static constexpr uint64_t kTransportLimit = 0x40000;
  static constexpr uint64_t kHigherLayersLimit = 0x2000000;
  static constexpr uint64_t kLowPriorityFull = 0x100000;
  static constexpr uint64_t kHighPriorityFull = 0x80000;
  static constexpr uint64_t kFullTimeoutMs = 60000;

  StrellSshPacketBuffer();
  ~StrellSshPacketBuffer() override;

  void Run() override;

  AutoInPort<QtSshUserAuthSuccess> m_inUserAuthSuccess;
  AutoInPort<QtSshShutdownHigherLayers> m_inShutdown;
  AutoInPort<QtSshOutPacket> m_inTransport;
  AutoInPort<QtSshOutPacket> m_inTransportSecond;  // the disconnect's packets
  AutoInPort<QtSshOutPacket> m_inHighPriority;
  AutoInPort<QtSshOutPacket> m_inLowPriority;

  AutoOutPort<QtSshOutPacket> m_outTransport;
  AutoOutPort<QtSshOutPacket> m_outHigherLayers;
  AutoOutPort<QtSshPacketBufferStatus> m_outStatus;

 private:
  struct Queue {
    const char16_t* name;
    std::deque<RefPtr<QtSshOutPacket>> packets;
    uint64_t bytes = 0;
    uint64_t limit = kLimitBeforeAuth;
    uint64_t deadline = 0;
    InPort* ins[2] = {nullptr, nullptr};
    uint64_t nIns = 0;
    OutPort* out = nullptr;
  };

  // Takes packets while the queue is below its limit.
  void Fill(Queue& q);
  // Offers packets until the out-port refuses one; returns the refusing
  // out-port or null.
  OutPort* Drain(Queue& q);
  void ReportStatus();

  Queue m_queues[3];
  bool m_userAuthSucceeded = false;
  RefPtr<QtSshShutdownHigherLayers> m_pendingShutdown;
  bool m_shutdownSeen = false;
  bool m_lowFull = false;
  bool m_highFull = false;
  RefPtr<QtSshPacketBufferStatus> m_statusCache[4];
};

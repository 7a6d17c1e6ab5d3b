/*
 * Holds outgoing packets in three bounded queues and passes them to two out-ports, transport
 * packets first. Each pass of Run fills the queues from their in-ports, drains them until an
 * out-port refuses a packet, reports fullness, answers a pending shutdown, checks the deadlines of
 * full queues and then waits. A queue at its limit is left out of the wait, so further packets
 * stay in its in-ports.
 */
#include "ssh/transport/StrellSshPacketBuffer.h"

#include "framework/StrellCtlST.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/transport/SshComponentUtil.h"

namespace {

// The added 1 makes a packet without data count too, so a run of empty packets still reaches the
// limit.
uint64_t SizeOf(const QtSshOutPacket& p) { return (p.m_data ? p.m_data->GetData().size() : 0) + 1; }

}  // namespace

StrellSshPacketBuffer::StrellSshPacketBuffer()
    : m_inUserAuthSuccess(this),
      m_inShutdown(this),
      m_inTransport(this),
      m_inTransportSecond(this),
      m_inHighPriority(this),
      m_inLowPriority(this),
      m_outTransport(this),
      m_outHigherLayers(this),
      m_outStatus(this) {
  Queue& t = m_queues[0];
  t.name = u"transport queue";
  t.ins[0] = &m_inTransport;
  t.ins[1] = &m_inTransportSecond;
  t.nIns = 2;
  t.out = &m_outTransport;
  Queue& h = m_queues[1];
  h.name = u"higher-layers high-priority queue";
  h.ins[0] = &m_inHighPriority;
  h.nIns = 1;
  h.out = &m_outHigherLayers;
  Queue& l = m_queues[2];
  l.name = u"higher-layers low-priority queue";
  l.ins[0] = &m_inLowPriority;
  l.nIns = 1;
  l.out = &m_outHigherLayers;
}

StrellSshPacketBuffer::~StrellSshPacketBuffer() = default;

// The limit is tested before each take, so the last packet may go beyond it: at 8000 of 8192 bytes
// a packet with 32768 data bytes is still taken, and the total of 40769 ends the loop.
void StrellSshPacketBuffer::Fill(Queue& q) {
  StrellCtlST* ctl = GetController();
  while (q.bytes < q.limit) {
    RefPtr<QtSshOutPacket> p;
    for (uint64_t i = 0; i < q.nIns && !p; ++i) p = SshUtil::Take<QtSshOutPacket>(ctl, *q.ins[i]);
    if (!p) break;
    q.bytes += SizeOf(*p.Get());
    q.packets.push_back(p);
  }
}

OutPort* StrellSshPacketBuffer::Drain(Queue& q) {
  StrellCtlST* ctl = GetController();
  while (!q.packets.empty()) {
    // A refused packet stays at the front with its bytes still counted, so the next attempt keeps
    // the order.
    if (!ctl->TryPutQuantum(q.out, RefPtr<Quantum>(q.packets.front().Get()))) return q.out;
    q.bytes -= SizeOf(*q.packets.front().Get());
    q.packets.pop_front();
  }
  return nullptr;
}

void StrellSshPacketBuffer::ReportStatus() {
  const bool low = m_queues[2].bytes >= kLowPriorityFull;
  const bool high = m_queues[1].bytes >= kHighPriorityFull;
  if (low == m_lowFull && high == m_highFull) return;
  m_lowFull = low;
  m_highFull = high;
  RefPtr<QtSshPacketBufferStatus>& s = m_statusCache[(low ? 2 : 0) + (high ? 1 : 0)];
  if (!s) s = RefPtr<QtSshPacketBufferStatus>(new QtSshPacketBufferStatus(low, high));
  PutQuantum(m_outStatus, s);
}

void StrellSshPacketBuffer::Run() {
  StrellCtlST* ctl = GetController();
  for (;;) {
    InPort* waits[8];
    uint64_t nWaits = 0;

    if (!m_userAuthSucceeded) {
      if (ctl->HasInput(&m_inUserAuthSuccess)) {
        ctl->UnlinkAndClear(&m_inUserAuthSuccess);
        m_userAuthSucceeded = true;
        m_queues[0].limit = kTransportLimit;
        m_queues[1].limit = m_queues[2].limit = kHigherLayersLimit;
      } else {
        waits[nWaits++] = &m_inUserAuthSuccess;
      }
    }

    if (!m_pendingShutdown) {
      if (RefPtr<QtSshShutdownHigherLayers> s = SshUtil::Take<QtSshShutdownHigherLayers>(ctl, m_inShutdown)) {
        // What the higher layers have queued still goes on; nothing more
        // is taken from them.
        ctl->RemoveInPort(&m_inHighPriority);
        ctl->RemoveInPort(&m_inLowPriority);
        if (s->m_outHigherLayersFlushed) m_pendingShutdown = s;
      }
    }

    OutPort* blocked = nullptr;
    for (Queue& q : m_queues) {
      Fill(q);
      // Once an out-port has refused a packet, the later queues are still filled but not drained
      // in this pass, which keeps transport packets ahead of the higher layers.
      if (!blocked) blocked = Drain(q);
      if (q.bytes < q.limit) {
        q.deadline = 0;
        for (uint64_t i = 0; i < q.nIns; ++i) waits[nWaits++] = q.ins[i];
      } else {
        // The deadline is set when the queue is first found full and kept over later passes;
        // dropping below the limit clears it above.
        if (q.deadline == 0) q.deadline = Now() + kFullTimeoutMs;
        ctl->AddTimer(q.deadline, TimerType::Soft);
      }
    }

    if (m_userAuthSucceeded) ReportStatus();

    if (m_pendingShutdown) {
      // Packets still in the removed in-ports count as queued, so the flushed trigger waits for
      // them too.
      if (m_queues[1].packets.empty() && m_queues[2].packets.empty() && !ctl->HasInput(&m_inHighPriority) &&
          !ctl->HasInput(&m_inLowPriority)) {
        AutoOutPort<QtTrigger> flushed(this);
        ctl->LinkOutPort(&flushed, m_pendingShutdown->m_outHigherLayersFlushed.Get());
        PutQuantum(flushed, RefPtr<QtTrigger>(new QtTrigger));
        m_pendingShutdown.Reset();
        waits[nWaits++] = &m_inShutdown;
      }
    } else {
      waits[nWaits++] = &m_inShutdown;
    }

    for (Queue& q : m_queues) {
      if (q.deadline && Now() >= q.deadline) {
        ncwstring text(u"StrellSshPacketBuffer: the ");
        text += SeqPtr<WCHAR>(q.name, NcStrLen(q.name));
        text += u" is full and it's not flushing";
        throw Exit(ErrCls::Strell, 0, text.AsSeq());
      }
    }

    ctl->WaitInPort(waits, nWaits, nullptr, 0, blocked ? &blocked : nullptr, blocked ? 1 : 0);
  }
}

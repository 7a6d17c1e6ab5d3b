// The packet buffer under a rig: queue limits before and after user
// authentication, the order of the queues, the full-queue status, the
// shutdown of the higher layers and the end of a queue that stays full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ThreadObject.h"
#include "framework/quanta/QtTrigger.h"
#include "ssh/transport/StrellSshPacketBuffer.h"
#include "fuzz/SshCodecSupport.h"

using namespace sshtest;

namespace {

// A packet whose queued size (data + 1) is the given number of bytes; the
// message number tells packets apart.
RefPtr<QtSshOutPacket> Sized(uint8_t type, size_t queued) {
  return RefPtr<QtSshOutPacket>(new QtSshOutPacket(static_cast<SshMsg>(type), Bytes(std::string(queued - 1, 'p')).Get()));
}

std::string Describe(SshRig& r, StrellSshPacketBuffer& b, const Out& o) {
  if (auto* p = o.As<QtSshOutPacket>())
    return std::string(r.Is(o, b.m_outTransport) ? "T" : "H") + std::to_string(unsigned(p->m_type));
  if (auto* s = o.As<QtSshPacketBufferStatus>())
    return std::string("status low ") + (s->m_higherLayersLowPriorityQueueFull ? "1" : "0") + " high " +
           (s->m_higherLayersHighPriorityQueueFull ? "1" : "0");
  if (o.As<QtTrigger>()) return "flushed";
  if (o.As<QtError>()) return "error " + ErrorText(o);
  return "other";
}

TEST(StrellSshPacketBuffer, TakesOnePacketOverTheLimitBeforeAuthentication) {
  auto* b = new StrellSshPacketBuffer;
  std::vector<uint64_t> waiting;
  RunRig(b, [&](SshRig& r) {
    // 20 packets of 1000 bytes; the encoder (the rig) takes 3 and no more.
    for (int i = 0; i < 20; ++i) r.Push(b->m_inHighPriority, Sized(uint8_t(100 + i), 1000));
    r.Settle();
    // 3 with the encoder, 9 queued (8000 bytes still took one more).
    waiting.push_back(b->m_inHighPriority.Size());
    r.Next();  // the encoder takes one: room for one more
    r.Settle();
    waiting.push_back(b->m_inHighPriority.Size());
    r.Push(b->m_inUserAuthSuccess, RefPtr<Quantum>(new QtSshUserAuthSuccess));
    r.Settle();
    waiting.push_back(b->m_inHighPriority.Size());
    r.Push(b->m_inShutdown, RefPtr<Quantum>(new QtSshShutdownHigherLayers(RefPtr<QtOutPort<QtTrigger>>())));
    r.Unfeed(b->m_inTransport);
  });
  EXPECT_EQ(waiting, (std::vector<uint64_t>{8, 7, 0}));
}

TEST(StrellSshPacketBuffer, OrderOfTheQueues) {
  auto* b = new StrellSshPacketBuffer;
  std::vector<std::string> got;
  RunRig(b, [&](SshRig& r) {
    // Queued while the buffer has not run yet: one pass sees them all.
    r.Push(b->m_inLowPriority, Sized(90, 10));
    r.Push(b->m_inHighPriority, Sized(60, 10));
    r.Push(b->m_inTransportSecond, Sized(1, 10));
    r.Push(b->m_inTransport, Sized(20, 10));
    r.Push(b->m_inTransport, Sized(21, 10));
    r.Push(b->m_inLowPriority, Sized(91, 10));
    for (int i = 0; i < 6; ++i) got.push_back(Describe(r, *b, r.Next()));
    r.Push(b->m_inShutdown, RefPtr<Quantum>(new QtSshShutdownHigherLayers(RefPtr<QtOutPort<QtTrigger>>())));
    r.Unfeed(b->m_inTransport);
  });
  // Transport first (its first in-port before the second), then high, then
  // low; each queue in order.
  EXPECT_EQ(got, (std::vector<std::string>{"T20", "T21", "T1", "H60", "H90", "H91"}));
}

TEST(StrellSshPacketBuffer, FullStatusAfterAuthentication) {
  auto* b = new StrellSshPacketBuffer;
  std::vector<std::string> got;
  RunRig(b, [&](SshRig& r) {
    r.Push(b->m_inUserAuthSuccess, RefPtr<Quantum>(new QtSshUserAuthSuccess));
    r.Settle();
    // 3 packets go to the encoder at once; the next ones stay queued.
    for (int i = 0; i < 8; ++i) r.Push(b->m_inLowPriority, Sized(uint8_t(90 + i), 300000));
    r.Settle();
    for (const Out& o : r.Drain()) got.push_back(Describe(r, *b, o));
    got.push_back("--");
    for (int i = 0; i < 8; ++i) {
      r.Settle();
      for (const Out& o : r.Drain()) got.push_back(Describe(r, *b, o));
    }
    // A shutdown with a reply port is answered once the higher layers'
    // queues are empty.
    RefPtr<QtOutPort<QtTrigger>> flushed(new QtOutPort<QtTrigger>);
    AnyInPort flushedIn(QtTrigger::QtTypeId());
    r.AddInPort(&flushedIn);
    StrellLinks links;
    links.Add(flushed.Get(), &flushedIn);
    r.GetController()->AddLinks(links);
    r.Push(b->m_inShutdown, RefPtr<Quantum>(new QtSshShutdownHigherLayers(flushed)));
    InPort* p = &flushedIn;
    if (r.GetController()->WaitQuantum(&p, 1).DynCast<QtTrigger>()) got.push_back("flushed");
    r.Unfeed(b->m_inTransport);
  });
  // 5 queued packets of 300000 bytes are 1.5 MB: full; drained one by one,
  // the flag clears when less than 1 MiB is left (after the second).
  EXPECT_EQ(got, (std::vector<std::string>{"H90", "H91", "H92", "status low 1 high 0", "--", "H93", "H94", "H95",
                                           "status low 0 high 0", "H96", "H97", "flushed"}));
}

TEST(StrellSshPacketBuffer, DISABLED_FullQueueEndsTheSession) {
  auto* b = new StrellSshPacketBuffer;
  std::string end;
  uint64_t took = 0;
  RunRig(b, [&](SshRig& r) {
    // The encoder takes nothing: 3 packets go out, the next 9 fill the queue.
    for (int i = 0; i < 14; ++i) r.Push(b->m_inHighPriority, Sized(100, 1000));
    const uint64_t start = GetTickCount64Compat();
    Out o = r.NextOn(b->GetErrorOutPort());
    end = ErrorText(o);
    took = GetTickCount64Compat() - start;
  });
  EXPECT_EQ(end, "StrellSshPacketBuffer: the higher-layers high-priority queue is full and it's not flushing");
  EXPECT_GE(took, 59000u);
  EXPECT_LT(took, 65000u);
}

}  // namespace

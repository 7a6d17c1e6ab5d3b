/*
 * Runs typed ports through their queue behaviour: arrival order, refused input, the constructor
 * flags, reference release and byte accounting. Each put carries a sequence number, and Size can
 * report the number of the front quantum beside the count, so payload and number are checked
 * against each other. The lifetime test counts instances through a static counter, which has to be
 * back at zero before that test starts.
 */
#include "framework/QuantaStore.h"

#include <gtest/gtest.h>

#include "framework/StrellInPort.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtStr.h"

namespace {

RefPtr<Quantum> Num(uint32_t n) { return RefPtr<Quantum>(new QtExitCode(n)); }
// The cast result is dereferenced unchecked, so q must be non-empty and hold a QtExitCode.
uint32_t NumOf(const RefPtr<Quantum>& q) { return q.DynCast<QtExitCode>()->m_exitCode; }

TEST(QuantaStore, KeepsArrivalOrderAcrossGrowthAndWrap) {
  TypedInPort<QtExitCode> port;
  uint32_t next = 0, expect = 0;
  // Interleave puts and pops so that the ring wraps while it grows.
  for (int round = 0; round < 50; ++round) {
    // A round puts 1 to 7 quanta and pops at most 1 to 5, so the backlog grows over the rounds
    // while the front keeps moving. Payload and sequence number are the same value, so expect
    // checks both.
    for (int k = 0; k < round % 7 + 1; ++k) port.Put(Num(next), next), ++next;
    for (int k = 0; k < round % 5 + 1 && port.Size(); ++k) {
      uint64_t seq = 0;
      ASSERT_NE(port.Size(&seq), 0u);
      EXPECT_EQ(seq, expect);
      EXPECT_EQ(NumOf(port.Front()), expect);
      EXPECT_EQ(NumOf(port.Pop()), expect);
      ++expect;
    }
  }
  while (port.Size()) EXPECT_EQ(NumOf(port.Pop()), expect++);
  EXPECT_EQ(expect, next);
  // On an empty port Pop and Front give an empty reference and DropFront returns false; none of
  // them throws.
  EXPECT_FALSE(port.Pop());
  EXPECT_FALSE(port.Front());
  EXPECT_FALSE(port.DropFront());
}

TEST(QuantaStore, NullAndMismatchStoreNothing) {
  TypedInPort<QtEof> port;
  port.Put(RefPtr<Quantum>(), 1);
  EXPECT_EQ(port.Size(), 0u);
  port.Put(RefPtr<Quantum>(new QtEof), 2);
  RefPtr<Quantum> str(new QtStr(u"x"));
  try {
    // The mismatch must throw before anything is stored: afterwards the port still holds one
    // quantum, the one numbered 2.
    port.Put(str, 3);
    FAIL() << "no exception";
  } catch (const QuantaStore::QuantumTypeMismatch& x) {
    EXPECT_EQ(std::u16string(x.GetDescription().data(), x.GetDescription().size()),
              u"QuantaStore: quantum type mismatch");
  }
  uint64_t seq = 0;
  EXPECT_EQ(port.Size(&seq), 1u);
  EXPECT_EQ(seq, 2u);
}

TEST(QuantaStore, Flags) {
  {
    // Keep newest: the newest quantum with the oldest number.
    TypedInPort<QtExitCode> port(QuantaStore::kKeepNewest);
    // The three puts leave one entry: payload 3 from the last put, number 10 from the first.
    port.Put(Num(1), 10);
    port.Put(Num(2), 12);
    port.Put(Num(3), 15);
    uint64_t seq = 0;
    EXPECT_EQ(port.Size(&seq), 1u);
    EXPECT_EQ(seq, 10u);
    EXPECT_EQ(NumOf(port.Front()), 3u);
  }
  {
    TypedInPort<QtExitCode> port(QuantaStore::kNoSchedule);
    port.Put(Num(1), 10);
    uint64_t seq = 0;
    EXPECT_EQ(port.Size(&seq), 1u);
    // The quantum is queued as usual, but the number 10 given to Put is not reported.
    EXPECT_EQ(seq, QuantaStore::kNoSeqNr);
  }
  {
    TypedInPort<QtExitCode> port(QuantaStore::kDropAll);
    for (int i = 0; i < 5; ++i) port.Put(Num(i), i);
    EXPECT_EQ(port.Size(), 0u);
  }
}

// A quantum that counts its live instances.
class QtCounted : public Quantum {
 public:
  static inline int live = 0;
  explicit QtCounted(uint64_t footprint = 100) : m_footprint(footprint) { ++live; }
  ~QtCounted() override { --live; }
  static SeqPtr<char> QtTypeId() { return "QtCounted"; }
  SeqPtr<char> GetTypeId() const override { return QtTypeId(); }
  uint64_t Footprint() const override { return m_footprint; }
  ncwstring Dump(DumpIndent, bool) const override { return ncwstring(u"QtCounted"); }

 private:
  uint64_t m_footprint;
};

TEST(QuantaStore, ReleasesItsReferences) {
  ASSERT_EQ(QtCounted::live, 0);
  {
    TypedInPort<QtCounted> port;
    for (int i = 0; i < 6; ++i) port.Put(RefPtr<Quantum>(new QtCounted), i);  // grows past 4
    EXPECT_EQ(QtCounted::live, 6);
    EXPECT_TRUE(port.DropFront());
    EXPECT_EQ(QtCounted::live, 5);
    // Pop hands the port's reference to the caller, so the count stays at 5 until taken is reset,
    // whereas DropFront released at once.
    RefPtr<Quantum> taken = port.Pop();
    EXPECT_EQ(QtCounted::live, 5);  // ours now
    taken.Reset();
    EXPECT_EQ(QtCounted::live, 4);
    RefPtr<Quantum> shared(new QtCounted);
    port.Put(shared, 9);
    // One object queued twice makes two entries but one instance, so the count rises only from 4
    // to 5.
    port.Put(shared, 10);
    EXPECT_EQ(QtCounted::live, 5);
    port.Clear();
    EXPECT_EQ(QtCounted::live, 1);  // only ours is left
    port.Put(RefPtr<Quantum>(new QtCounted), 11);
    TypedInPort<QtCounted> newest(QuantaStore::kKeepNewest);
    newest.Put(RefPtr<Quantum>(new QtCounted), 1);
    newest.Put(RefPtr<Quantum>(new QtCounted), 2);
    EXPECT_EQ(QtCounted::live, 3);  // shared, the one in port, the newest
  }
  EXPECT_EQ(QtCounted::live, 0);  // the ports released what they held
}

TEST(QuantaStore, ByteRoomSumsTheFootprintsQueuedAfterItIsSet) {
  TypedInPort<QtCounted> port;
  port.Put(RefPtr<Quantum>(new QtCounted(5000)), 1);  // before the room: not counted
  EXPECT_FALSE(port.HasByteRoom());
  port.SetByteRoom(1000);
  EXPECT_TRUE(port.HasByteRoom());
  port.Put(RefPtr<Quantum>(new QtCounted(600)), 2);
  EXPECT_EQ(port.QueuedBytes(), 600u);
  EXPECT_TRUE(port.HasByteRoom());
  port.Put(RefPtr<Quantum>(new QtCounted(400)), 3);
  // 600 + 400 reaches the limit of 1000 exactly, and that already means no room.
  EXPECT_FALSE(port.HasByteRoom());
  // Dropping the quantum queued before the limit was set must not subtract its 5000 from the sum,
  // which stays at 1000.
  EXPECT_TRUE(port.DropFront());  // the uncounted one
  EXPECT_EQ(port.QueuedBytes(), 1000u);
  port.Pop();
  EXPECT_EQ(port.QueuedBytes(), 400u);
  EXPECT_TRUE(port.HasByteRoom());
  port.Clear();
  EXPECT_EQ(port.QueuedBytes(), 0u);
}

}  // namespace

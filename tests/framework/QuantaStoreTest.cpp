#include "framework/QuantaStore.h"

#include <gtest/gtest.h>

#include "framework/StrellInPort.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtExitCode.h"
#include "framework/quanta/QtStr.h"

namespace {

RefPtr<Quantum> Num(uint32_t n) { return RefPtr<Quantum>(new QtExitCode(n)); }
uint32_t NumOf(const RefPtr<Quantum>& q) { return q.DynCast<QtExitCode>()->m_exitCode; }

TEST(QuantaStore, KeepsArrivalOrderAcrossGrowthAndWrap) {
  TypedInPort<QtExitCode> port;
  uint32_t next = 0, expect = 0;
  // Interleave puts and pops so that the ring wraps while it grows.
  for (int round = 0; round < 50; ++round) {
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
    EXPECT_EQ(seq, QuantaStore::kNoSeqNr);
  }
  {
    TypedInPort<QtExitCode> port(QuantaStore::kDropAll);
    for (int i = 0; i < 5; ++i) port.Put(Num(i), i);
    EXPECT_EQ(port.Size(), 0u);
  }
}

TEST(QuantaStore, ReleasesItsReferences) {
  RefPtr<Quantum> q = Num(7);
  {
    TypedInPort<QtExitCode> port;
    port.Put(q, 1);
    port.Put(q, 2);
    EXPECT_TRUE(port.DropFront());
    EXPECT_EQ(port.Size(), 1u);
  }
  // The store is gone with its references: only ours is left, so Release
  // through the last holder must destroy cleanly (checked by the count's
  // own fatal checks and the sanitizers).
  EXPECT_EQ(NumOf(q), 7u);
}

}  // namespace

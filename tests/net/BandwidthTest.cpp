// The bandwidth limiter on a fake clock: the burst of a fresh limiter, the
// factor after a burst, the pause limits, chunk levels and their
// adaptation, and the sharing of limiters by id.
#include "net/Bandwidth.h"

#include <gtest/gtest.h>

namespace {

RefPtr<QtStr> Id(const char16_t* s) { return s ? RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))) : RefPtr<QtStr>(); }

struct FakeClock {
  uint64_t ms = 0;
  std::function<uint64_t()> Fn() {
    return [this] { return ms; };
  }
};

TEST(Bandwidth, FreshLimiterAllowsABurstThenPauses) {
  FakeClock clock;
  RefPtr<Bandwidth> b(new Bandwidth(RefPtr<QtStr>(), clock.Fn()));
  b->SetRate(1000, 32768);
  uint64_t chunk = 0;
  // 7500 ms worth of bytes pass without a pause; 0 and 1 ms become 0.
  EXPECT_EQ(0u, b->Consume(7000, &chunk));
  EXPECT_EQ(0u, b->Consume(501, &chunk));  // needs 1 ms
  EXPECT_EQ(2u, b->Consume(1, &chunk));
  EXPECT_EQ(100u, b->Consume(98, &chunk));
  EXPECT_EQ(125u, b->Consume(1000, &chunk));  // capped
  // Nothing is accounted without bytes or without a rate.
  chunk = 77;
  EXPECT_EQ(0u, b->Consume(0, &chunk));
  EXPECT_EQ(77u, chunk);
}

TEST(Bandwidth, AfterABurstOnlyTheWindowCountsWithFactor1005) {
  FakeClock clock;
  RefPtr<Bandwidth> b(new Bandwidth(RefPtr<QtStr>(), clock.Fn()));
  b->SetRate(1000, 32768);
  uint64_t chunk = 0;
  EXPECT_EQ(125u, b->Consume(8000, &chunk));
  clock.ms = 1600;  // the window closes; 250 ms of idle credit
  EXPECT_EQ(0u, b->Consume(100, &chunk));
  // Recent rate 8000 * 1000 / 7500 is above the limit: 300 bytes need
  // 300 * 1005 / 1000 = 301 ms of the 250 that the window has.
  EXPECT_EQ(51u, b->Consume(200, &chunk));
}

TEST(Bandwidth, ChunkLevelsFollowTheRateAndTheCap) {
  const struct {
    uint64_t rate, cap, chunk;
  } cases[] = {
      {1, 32768, 128},       {6000, 32768, 128},    {6001, 32768, 256},     {12000, 32768, 256},
      {24000, 32768, 512},   {50000, 32768, 1024},  {100000, 32768, 2048},  {200000, 32768, 4096},
      {500000, 32768, 8192}, {1000000, 32768, 16384}, {1000001, 32768, 32768}, {2000000, 1000, 1000},
      {6000, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    RefPtr<Bandwidth> b(new Bandwidth(RefPtr<QtStr>(), [] { return uint64_t{0}; }));
    b->SetRate(c.rate, c.cap);
    EXPECT_EQ(c.chunk, b->GetChunkSize());
  }
}

TEST(Bandwidth, LongPausesLowerTheChunkLevel) {
  FakeClock clock;
  RefPtr<Bandwidth> b(new Bandwidth(RefPtr<QtStr>(), clock.Fn()));
  b->SetRate(1000000, 32768);  // level 7: 16384
  uint64_t chunk = 0;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(125u, b->Consume(10000000, &chunk));
  EXPECT_EQ(16384u, chunk);
  clock.ms = 1600;
  b->Consume(1, &chunk);
  EXPECT_EQ(8192u, chunk);  // average pause 125 ms: one level down
  // Fewer than 20 transfers in a window: back to the top level.
  clock.ms = 3200;
  b->Consume(1, &chunk);
  EXPECT_EQ(16384u, chunk);
}

TEST(BandwidthLimit, SharingById) {
  BandwidthLimit a, b, c, d, e;
  a.Set(Id(u"link"), 1000, 4096);
  b.Set(Id(u"link"), 8000, 4096);
  c.Set(Id(u"other"), 1000, 4096);
  d.Set(Id(nullptr), 1000, 4096);
  e.Set(Id(u""), 1000, 4096);
  EXPECT_EQ(a.Held().Get(), b.Held().Get());
  EXPECT_NE(a.Held().Get(), c.Held().Get());
  EXPECT_TRUE(a.IsShared());
  EXPECT_FALSE(d.IsShared());
  EXPECT_FALSE(e.IsShared());
  EXPECT_NE(d.Held().Get(), e.Held().Get());
  // The last call sets the rate for every holder: 8000 gives 256.
  uint64_t size = 0;
  a.GetChunkSize(&size);
  EXPECT_EQ(256u, size);
  // Moving to another id; 0 removes the limit and keeps the size.
  b.Set(Id(u"other"), 1000, 4096);
  EXPECT_EQ(b.Held().Get(), c.Held().Get());
  a.Set(Id(u"link"), 0, 4096);
  EXPECT_FALSE(a.Held());
  size = 5;
  a.GetChunkSize(&size);
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0u, a.Consume(100, &size));
  // The last holder gone, the id starts over with a new limiter.
  b.Release();
  Bandwidth* old = c.Held().Get();
  c.Release();
  BandwidthLimit f;
  f.Set(Id(u"other"), 1000, 4096);
  EXPECT_TRUE(f.Held());
  EXPECT_EQ(1u, f.Held()->m_userCount);
  (void)old;
}

}  // namespace

// The list of requests in flight against a plain model (a deque and a
// set): ids that crowd the same slots of the table, removal from the middle
// of a probe run, the ring wrapping around and growing past its first size.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "server/OutstandingRequests.h"

namespace {

struct Case {
  const char* name;
  uint64_t expected;  // first size of the list
  uint32_t idStride;  // ids step by this (powers of two crowd the table)
  uint64_t maxInFlight;
};

class OutstandingRequestsTest : public ::testing::TestWithParam<Case> {};

TEST_P(OutstandingRequestsTest, AgreesWithModel) {
  const Case c = GetParam();
  OutstandingRequests list(c.expected);
  std::deque<std::pair<uint32_t, uint64_t>> fifo;
  std::set<uint32_t> ids;
  std::mt19937 rng(7);
  uint32_t next = 0xFFFFFFF0u;  // wraps through 0
  for (int step = 0; step < 20000; ++step) {
    const bool push = fifo.empty() || (fifo.size() < c.maxInFlight && rng() % 3 != 0);
    if (push) {
      const uint32_t id = next;
      next += c.idStride;
      if (ids.count(id)) continue;
      list.Push(id, step);
      fifo.emplace_back(id, step);
      ids.insert(id);
    } else {
      ASSERT_EQ(list.Front().id, fifo.front().first);
      ASSERT_EQ(list.Front().weight, fifo.front().second);
      list.PopFront();
      ids.erase(fifo.front().first);
      fifo.pop_front();
    }
    ASSERT_EQ(list.size(), fifo.size());
    // Every id in flight is found, and its neighbours only when in flight.
    for (const auto& e : fifo) ASSERT_TRUE(list.Contains(e.first)) << std::hex << e.first;
    for (uint32_t probe : {next, next - 1, next + 1, next - c.idStride * 3})
      ASSERT_EQ(list.Contains(probe), ids.count(probe) != 0) << std::hex << probe;
  }
  while (!fifo.empty()) {
    ASSERT_EQ(list.Front().id, fifo.front().first);
    list.PopFront();
    fifo.pop_front();
  }
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.Contains(next - c.idStride));
}

INSTANTIATE_TEST_SUITE_P(Shapes, OutstandingRequestsTest,
                         ::testing::Values(Case{"Sequential", 64, 1, 40}, Case{"Crowded", 8, 1u << 20, 30},
                                           Case{"Grows", 8, 1, 300}, Case{"GrowsCrowded", 8, 1u << 16, 120}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace

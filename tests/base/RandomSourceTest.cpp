/*
 * Checks two process-wide resources that are counted by use: the random provider shared by
 * NoCrtRandom objects, and Winsock startup. The first test goes from no use to two nested uses and
 * back to none, calling GenRandom with and without a use held. The second probes the guard from
 * outside with WSACleanup, which returns -1 when no startup is outstanding.
 */
#include "base/RandomSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/WinsockGuard.h"
#include "platform/Winsock.h"

namespace {

// Keeps the low byte of each unit, which is enough for the ASCII messages compared here.
std::string Narrow(SeqPtr<WCHAR> w) {
  std::string s;
  for (uint64_t i = 0; i < w.n_; ++i) s.push_back(static_cast<char>(w.p_[i]));
  return s;
}

}  // namespace

TEST(NoCrtRandom, SharesOneProviderAmongItsUsers) {
  ASSERT_EQ(NoCrtRandom::UseCount(), 0u);
  uint8_t buf[64];
  // A non-zero fill makes even a zeroing of the buffer show up below.
  std::memset(buf, 0xEE, sizeof buf);
  OpCx msgs;
  // No use taken: refused, buffer untouched.
  EXPECT_FALSE(NoCrtRandom::GenRandom(buf, sizeof buf, msgs));
  ASSERT_EQ(msgs.MessageCount(), 1u);
  EXPECT_EQ(Narrow(msgs.Messages()[0].AsSeq()), "NoCrtRandom::GenRandom: not initialized");
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);

  {
    NoCrtRandom a(1);
    EXPECT_TRUE(a.Ok());
    {
      NoCrtRandom b(1);
      EXPECT_EQ(NoCrtRandom::UseCount(), 2u);
      uint8_t one[32] = {}, two[32] = {};
      OpCx m;
      ASSERT_TRUE(NoCrtRandom::GenRandom(one, sizeof one, m));
      ASSERT_TRUE(NoCrtRandom::GenRandom(two, sizeof two, m));
      // Two honest 32-byte draws would match with a chance of 1 in 2^256.
      EXPECT_NE(std::memcmp(one, two, sizeof one), 0);
      EXPECT_EQ(m.MessageCount(), 0u);
    }
    EXPECT_EQ(NoCrtRandom::UseCount(), 1u);
  }
  EXPECT_EQ(NoCrtRandom::UseCount(), 0u);
  // A release too many changes nothing.
  NoCrtRandom::Release();
  EXPECT_EQ(NoCrtRandom::UseCount(), 0u);
}

TEST(WsaStartupGuard, CleansUpOnceAndOnlyAfterASuccessfulStartup) {
  WSADATA data;
  {
    WsaStartupGuard failed;
    // The test expects this request for version 1.1 to be refused, leaving the guard a non-zero
    // result.
    failed.SetResult(WSAStartup(0x0101, &data));
    EXPECT_NE(failed.Result(), 0);
    failed.Cleanup();
  }
  // Nothing was undone: there was nothing to undo.
  EXPECT_EQ(WSACleanup(), -1);

  {
    WsaStartupGuard guard;
    guard.SetResult(WSAStartup(0x0202, &data));
    ASSERT_EQ(guard.Result(), 0);
    guard.Cleanup();
    guard.Cleanup();  // once only; the destructor adds nothing either
  }
  EXPECT_EQ(WSACleanup(), -1);

  {
    WsaStartupGuard guard;  // cleaned up by its destructor
    guard.SetResult(WSAStartup(0x0202, &data));
  }
  EXPECT_EQ(WSACleanup(), -1);
}

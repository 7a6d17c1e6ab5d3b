// The socket layer's address value: defaults, and a copy that keeps every field
// and passes a failed vector's allocation-failure marker on.
#include "net/NetAddress.h"

#include <gtest/gtest.h>

namespace {

TEST(NetAddress, DefaultAndCopy) {
  NetAddress a;
  EXPECT_EQ(0u, a.m_kind);
  EXPECT_EQ(0u, a.m_bytes.size());
  EXPECT_EQ(0, a.m_port);
  EXPECT_EQ(0u, a.m_scopeId);
  NetAddress b;
  b.m_kind = 23;
  unsigned char bytes[16] = {0xfe, 0x80};
  b.m_bytes.assign(bytes, 16);
  b.m_port = 22;
  b.m_scopeId = 3;
  a = b;
  EXPECT_EQ(23u, a.m_kind);
  EXPECT_EQ(b.m_bytes, a.m_bytes);
  EXPECT_EQ(22, a.m_port);
  EXPECT_EQ(3u, a.m_scopeId);
  NetAddress failed;
  failed.m_bytes.af_ = 16;  // a vector whose storage request yielded nothing
  a = failed;
  EXPECT_EQ(16u, a.m_bytes.af_);
}

}  // namespace

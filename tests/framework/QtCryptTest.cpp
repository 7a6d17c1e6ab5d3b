// The secret quantum: only protected bytes travel and show.
#include <gtest/gtest.h>

#include <string>

#include "framework/quanta/QtCrypt.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

const char kSecret[] = "correct horse battery staple";

std::string Plain(QtCrypt& c) {
  datavect<unsigned char> plain;
  c.GetPlainFromCrypt(plain);
  return std::string(reinterpret_cast<const char*>(plain.p_), plain.s_);
}

TEST(QtCrypt, NewBlockIsEmpty) {
  RefPtr<QtCrypt> c(new QtCrypt);
  EXPECT_TRUE(c->Empty());
  EXPECT_EQ(c->Footprint(), 192u);
  EXPECT_EQ(Narrow(c->Dump({0, 2}, false).AsSeq()), "QtCrypt, size 0, cap 0");
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  EXPECT_EQ(c->Encode(ctx).size, 4u);
  EXPECT_EQ(ToHex(out), "00 00 00 00");
}

TEST(QtCrypt, OnlyTheProtectedBytesTravelAndShow) {
  RefPtr<QtCrypt> c(new QtCrypt);
  c->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(kSecret), sizeof kSecret - 1),
                     u"test");
  ASSERT_FALSE(c->Empty());
  const std::string held(reinterpret_cast<const char*>(c->m_crypt.p_), c->m_crypt.s_);
  EXPECT_EQ(held.find("horse"), std::string::npos);
  EXPECT_EQ(c->Footprint(), c->m_crypt.c_ + 256);

  const std::string dump = Narrow(c->Dump({2, 2}, false).AsSeq());
  EXPECT_EQ(dump, "QtCrypt, size " + std::to_string(c->m_crypt.s_) + ", cap " + std::to_string(c->m_crypt.c_));

  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  CodecResult r = c->Encode(ctx);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.size, held.size() + 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.p_) + 4, held.size()), held);

  RefPtr<QtCrypt> d(new QtCrypt);
  BvectDecodeContext in(&out);
  ASSERT_TRUE(d->Decode(in).ok);
  EXPECT_EQ(Plain(d.GetRef()), kSecret);  // same process
}

TEST(QtCrypt, CodecFailures) {
  RefPtr<QtCrypt> c(new QtCrypt);
  c->SetPlainOrThrow(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>("pw"), 2), u"test");
  unsigned char buf[4];
  StaticEncodeContext small(buf, sizeof buf);
  EXPECT_FALSE(c->Encode(small).ok);
  EXPECT_EQ(Messages(small).back(),
            "Error encoding data of size " + std::to_string(c->m_crypt.s_) + " in QtCrypt::Encode()");
  const std::vector<unsigned char> in = Hex("00 00 00 09 01");
  StaticDecodeContext ctx(in.data(), in.size());
  EXPECT_FALSE(c->Decode(ctx).ok);
  EXPECT_EQ(Messages(ctx),
            (Msgs{"DecodeString(): premature end of input data", "Error decoding data in QtCrypt::Decode()"}));
  EXPECT_EQ(Plain(c.GetRef()), "pw");  // a failed decode leaves the secret as it was
}

}  // namespace

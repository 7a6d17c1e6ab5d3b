// The byte and string quanta: writing, views, wire form, dumps, footprints.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/IpAddressText.h"
#include "framework/CodecPrimitives.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"
#include "tests/base/ReleaseWatch.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

std::string Text(const ncwstring& s) { return Narrow(s.AsSeq()); }

RefPtr<QtBytes> Bytes(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().append(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

std::string Shown(const QtBytes& b) {
  SeqPtr<unsigned char> d = b.GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(QtBytes, WritableBytesAreWhatItShowsAndEncodes) {
  RefPtr<QtBytes> b(new QtBytes);
  EXPECT_TRUE(b->IsWritable());
  EXPECT_EQ(b->GetWritable().size(), 0u);
  EXPECT_EQ(b->Footprint(), 136u);
  b->GetWritable().append(reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(Shown(b.GetRef()), "abc");
  EXPECT_EQ(b->Footprint(), 200u + b->m_bytes.c_);
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  CodecResult r = b->Encode(ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.size, 7u);
  EXPECT_EQ(ToHex(out.p_, ctx.Committed()), "00 00 00 03 61 62 63");
}

TEST(QtBytes, ViewsShareTheOwnersBytesAndRefuseWriting) {
  RefPtr<QtBytes> owner = Bytes("0123456789");
  const unsigned char* base = owner->GetData().data();
  RefPtr<QtBytes> view(new QtBytes(owner, SeqPtr<unsigned char>(base + 2, 6)));
  RefPtr<QtBytes> inner(new QtBytes(view, SeqPtr<unsigned char>(base + 3, 2)));
  EXPECT_EQ(Shown(view.GetRef()), "234567");
  EXPECT_EQ(inner->Owner().Get(), owner.Get());  // never a chain of views
  EXPECT_EQ(inner->Footprint(), owner->Footprint() + 136);
  try {
    inner->GetWritable();
    FAIL() << "no exception";
  } catch (const WException& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), "QtBytes: inaccessible for writing");
  }
  EXPECT_THROW(view->GetWritable(), QtBytes::InaccessibleForWriting);
  view.Reset();
  owner.Reset();
  EXPECT_EQ(Shown(inner.GetRef()), "34");  // kept alive through its owner reference
}

// Every block a QtBytes ever had is wiped when it lets it go, whatever the
// bytes were and however they were written: the blocks a growing buffer
// leaves behind, bytes cut off, room an encoder took beyond what it kept,
// an owner freed after its last view, the parts of pieces.
TEST(QtBytes, EveryBlockIsWipedWhenItIsLetGo) {
  const std::string data = "file data: -----BEGIN PRIVATE KEY-----";
  const auto bytesOf = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const struct {
    const char* name;
    std::function<void(std::vector<const void*>& blocks)> use;
  } cases[] = {
      {"filled once",
       [&](std::vector<const void*>& blocks) {
         RefPtr<QtBytes> b = Bytes(data);
         blocks.push_back(b->GetData().data());
       }},
      {"grew",
       [&](std::vector<const void*>& blocks) {
         RefPtr<QtBytes> b(new QtBytes);
         for (int i = 0; i < 40; ++i) {
           b->GetWritable().append(bytesOf(data), data.size());
           if (blocks.empty() || blocks.back() != b->m_bytes.p_) blocks.push_back(b->m_bytes.p_);
         }
         EXPECT_GE(blocks.size(), 4u);
       }},
      {"cut",
       [&](std::vector<const void*>& blocks) {
         RefPtr<QtBytes> b = Bytes(data + data);
         b->GetWritable().resize(3);
         blocks.push_back(b->GetData().data());
       }},
      {"encoded into, room not kept",
       [&](std::vector<const void*>& blocks) {
         RefPtr<QtBytes> b(new QtBytes);
         {
           BvectEncodeContext ctx(&b->GetWritable());
           EncodeBytes(ctx, bytesOf(data), data.size());
           unsigned char* room = ctx.NeedPutSpace(data.size());
           std::memcpy(room, data.data(), data.size());
         }
         EXPECT_EQ(Shown(b.GetRef()), data);
         blocks.push_back(b->GetData().data());
       }},
      {"owner after its view",
       [&](std::vector<const void*>& blocks) {
         RefPtr<QtBytes> owner = Bytes(data);
         RefPtr<QtBytes> view(new QtBytes(owner, SeqPtr<unsigned char>(owner->GetData().data() + 11, 4)));
         blocks.push_back(owner->GetData().data());
         owner.Reset();
         EXPECT_EQ(Shown(view.GetRef()), "----");
       }},
      {"pieces",
       [&](std::vector<const void*>& blocks) {
         datavect<unsigned char> head(bytesOf(data), 10), tail(bytesOf(data), 20);
         blocks.push_back(head.p_);
         blocks.push_back(tail.p_);
         RefPtr<QtBytes> body = Bytes(data);
         blocks.push_back(body->GetData().data());
         RefPtr<QtBytes> p(new QtBytesPieces(static_cast<datavect<unsigned char>&&>(head), body,
                                             static_cast<datavect<unsigned char>&&>(tail)));
         body.Reset();
         blocks.push_back(p->GetData().data());  // the joined copy
       }},
      {"decoded",
       [&](std::vector<const void*>& blocks) {
         std::vector<unsigned char> in = {0, 0, 0, uint8_t(data.size())};
         in.insert(in.end(), data.begin(), data.end());
         RefPtr<QtBytes> b = Bytes("old");
         blocks.push_back(b->GetData().data());
         StaticDecodeContext ctx(in.data(), in.size());
         ASSERT_TRUE(b->Decode(ctx).ok);
         blocks.push_back(b->GetData().data());
       }},
  };
  for (const auto& c : cases) {
    ReleaseWatch watch;
    std::vector<const void*> blocks;
    c.use(blocks);
    for (const void* block : blocks) EXPECT_EQ(watch.Of(block), ReleaseWatch::Seen::Wiped) << c.name;
    EXPECT_EQ(watch.StillHolding("PRIVATE KEY"), 0u) << c.name;
  }
}

TEST(QtBytes, ViewRangeChecks) {
  RefPtr<QtBytes> owner = Bytes("0123");
  const unsigned char* base = owner->GetData().data();
  static const unsigned char elsewhere[4] = {};
  EXPECT_NO_THROW(QtBytes(owner, SeqPtr<unsigned char>(elsewhere, 0)));
  EXPECT_NO_THROW(QtBytes(owner, SeqPtr<unsigned char>(base, 4)));
  EXPECT_NO_THROW(QtBytes(owner, SeqPtr<unsigned char>(base + 4, 0)));
  for (auto range : {SeqPtr<unsigned char>(base + 1, 4), SeqPtr<unsigned char>(elsewhere, 1),
                     SeqPtr<unsigned char>(base - 1, 2)}) {
    try {
      QtBytes v(owner, range);
      FAIL() << "no exception";
    } catch (const QtBytes::DataOutsideOfSpecifiedObject& e) {
      EXPECT_EQ(Narrow(e.GetDescription()), "QtBytes: data is outside of the specified object");
    }
  }
}

TEST(QtBytes, DecodeMakesAWritableCopy) {
  RefPtr<QtBytes> owner = Bytes("0123456789");
  RefPtr<QtBytes> view(new QtBytes(owner, SeqPtr<unsigned char>(owner->GetData().data(), 4)));
  const std::vector<unsigned char> in = Hex("00 00 00 02 78 79");
  StaticDecodeContext ctx(in.data(), in.size());
  CodecResult r = view->Decode(ctx);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.size, 6u);
  EXPECT_TRUE(view->IsWritable());
  EXPECT_FALSE(view->Owner());
  EXPECT_EQ(Shown(view.GetRef()), "xy");
  EXPECT_EQ(Shown(owner.GetRef()), "0123456789");
}

TEST(QtBytes, CodecFailures) {
  RefPtr<QtBytes> b = Bytes("abc");
  unsigned char buf[5];
  StaticEncodeContext small(buf, sizeof buf);
  EXPECT_FALSE(b->Encode(small).ok);
  EXPECT_EQ(Messages(small), (Msgs{"EncodeString(): out of space (need 7 bytes)",
                                   "Error encoding data of size 3 in QtBytes::Encode()"}));
  const std::vector<unsigned char> in = Hex("00 00 00 05 61");
  StaticDecodeContext ctx(in.data(), in.size());
  EXPECT_FALSE(b->Decode(ctx).ok);
  EXPECT_EQ(ctx.Position(), 0u);
  EXPECT_EQ(Messages(ctx),
            (Msgs{"DecodeString(): premature end of input data", "Error decoding data in QtBytes::Decode()"}));
}

TEST(QtBytes, Dump) {
  std::string data;
  for (int i = 0; i < 65; ++i) data += static_cast<char>(i);
  RefPtr<QtBytes> b65 = Bytes(data);
  RefPtr<QtBytes> b64 = Bytes(data.substr(0, 64));
  const auto hex = [](const std::string& s, uint32_t indent) {
    return Text(HexDump(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()), indent));
  };
  EXPECT_EQ(Text(b65->Dump({4, 2}, true)), "QtBytes, 65 bytes\n" + hex(data.substr(0, 64), 4) + "\n    ...");
  EXPECT_EQ(Text(b65->Dump({4, 2}, false)), "QtBytes, 65 bytes\n" + hex(data, 4));
  EXPECT_EQ(Text(b64->Dump({0, 2}, true)), "QtBytes, 64 bytes\n" + hex(data.substr(0, 64), 0));
}

TEST(QtStr, WireFormDumpAndFootprint) {
  RefPtr<QtStr> e(new QtStr);
  EXPECT_EQ(e->size(), 0u);
  EXPECT_EQ(e->Footprint(), 104u);
  e->reserve(10);
  EXPECT_EQ(e->capacity(), 10u);
  EXPECT_EQ(e->Footprint(), 188u);

  RefPtr<QtStr> s(new QtStr(u"\u00e9"));
  datavect<unsigned char> out;
  BvectEncodeContext ctx(&out);
  EXPECT_EQ(s->Encode(ctx).size, 6u);
  EXPECT_EQ(ToHex(out.p_, ctx.Committed()), "00 00 00 02 c3 a9");

  const std::vector<unsigned char> in = Hex("00 00 00 03 61 c3 a9 ff");
  StaticDecodeContext dctx(in.data(), in.size());
  RefPtr<QtStr> d(new QtStr(u"old"));
  CodecResult r = d->Decode(dctx);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.size, 7u);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d.GetRef()[1], u'\u00e9');

  ncwstring long65;
  for (int i = 0; i < 65; ++i) long65.push_back(static_cast<WCHAR>(u'a' + i % 26));
  RefPtr<QtStr> l(new QtStr(long65));
  const std::string all = Narrow(long65.AsSeq());
  EXPECT_EQ(Text(l->Dump({2, 2}, true)), "QtStr, 51 chars, '" + all.substr(0, 51) + "...'");
  EXPECT_EQ(Text(l->Dump({2, 2}, false)), "QtStr, '" + all + "'");
  RefPtr<QtStr> l64(new QtStr(SeqPtr<WCHAR>(long65.c_str(), 64)));
  EXPECT_EQ(Text(l64->Dump({2, 2}, true)), "QtStr, '" + all.substr(0, 64) + "'");
}

TEST(QtStr, CodecFailures) {
  RefPtr<QtStr> s(new QtStr(u"x"));
  unsigned char buf[4];
  StaticEncodeContext small(buf, sizeof buf);
  EXPECT_FALSE(s->Encode(small).ok);
  EXPECT_EQ(Messages(small), (Msgs{"EncodeString(): out of space (need 5 bytes)",
                                   "Error encoding string of size 1 in QtStr::Encode()"}));
  const std::vector<unsigned char> in = Hex("00 00");
  StaticDecodeContext ctx(in.data(), in.size());
  EXPECT_FALSE(s->Decode(ctx).ok);
  EXPECT_EQ(Messages(ctx), (Msgs{"DecodeWord32(): premature end of input data",
                                 "DecodeString(): failed at DecodeWord32()",
                                 "DecodeWStrAsUtf8(): error decoding UTF-8 string",
                                 "Error decoding string in QtStr::Decode()"}));
}

}  // namespace

#include "framework/QtBytesEncodeContext.h"
#include "framework/quanta/QtExitCode.h"

namespace {

TEST(QtBytesEncodeContext, EncodesIntoANewQtBytesAndCutsWhatWasNotCommitted) {
  QtBytesEncodeContext ctx(16);
  RefPtr<QtBytes> first = ctx.Bytes();
  EXPECT_GE(first->m_bytes.c_, 16u);
  RefPtr<QtExitCode>(new QtExitCode(258))->Encode(ctx);
  ASSERT_NE(ctx.NeedPutSpace(100), nullptr);  // handed out, never committed
  ctx.Reset(0);
  EXPECT_EQ(ToHex(first->m_bytes), "00 00 00 04 00 00 01 02");
  EXPECT_NE(ctx.Bytes().Get(), first.Get());
  EncodeByte(ctx, 9);
  RefPtr<QtBytes> second = ctx.Bytes();
  ASSERT_NE(ctx.NeedPutSpace(5), nullptr);
  {
    QtBytesEncodeContext gone(0);
    second = gone.Bytes();
    EncodeByte(gone, 7);
    gone.NeedPutSpace(3);
  }
  EXPECT_EQ(ToHex(second->m_bytes), "07");
}

}  // namespace

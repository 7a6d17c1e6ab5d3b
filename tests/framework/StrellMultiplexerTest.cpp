#include "framework/StrellMultiplexer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/QuantumRegistry.h"
#include "tests/framework/FramingTestGraph.h"

using namespace framingtest;

namespace {

Collected RunMux(std::vector<RefPtr<Quantum>> feed, int32_t group, int32_t merge) {
  Collected got;
  StrellCtlST ctl;
  Harness* h = new Harness(
      [group, merge](Harness& self) {
        TestMux* m = new TestMux(group, merge);
        StrellLinks links;
        links.Add(&self.bytesOut, &m->bytesIn);
        links.Add(&self.strOut, &m->strIn);
        links.Add(&self.eofOut, &m->m_eofIn);
        links.Add(&m->m_framesOut, &self.bytesIn);
        links.Add(&m->m_eofOut, &self.eofIn);
        self.Child(u"mux", m, links);
      },
      got);
  h->feed = std::move(feed);
  ctl.AddComponent(OwnPtr<StrellComponent>(h), u"root");
  ctl.Run();
  return got;
}


}  // namespace

TEST(StrellMultiplexer, FrameExamplesAreByteExact) {
  EXPECT_EQ(Hex(Frame(RefPtr<Quantum>(MakeBytes("abc").Get()))), "00000016000000075174427974657300000003616263");
  EXPECT_EQ(Hex(Frame(RefPtr<Quantum>(new QtEof))), "00000011000000055174456F6600000000");
}

TEST(StrellMultiplexer, EachQuantumAloneWithoutGrouping) {
  Collected got = RunMux({RefPtr<Quantum>(MakeBytes("abc").Get()), RefPtr<Quantum>(new QtStr(u"\u00e9")),
                          RefPtr<Quantum>(new QtEof)},
                         0, 0);
  ASSERT_TRUE(got.errors.empty()) << ErrorText(got.errors.front());
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_EQ(Hex(got.items[0].substr(2)), "00000016000000075174427974657300000003616263");
  EXPECT_EQ(Hex(got.items[1].substr(2)), "0000001300000005517453747200000002C3A9");
  EXPECT_EQ(got.items[2], "EOF");
}

TEST(StrellMultiplexer, QueuedQuantaLeaveTogetherWhenGrouping) {
  Collected got = RunMux({RefPtr<Quantum>(MakeBytes("abc").Get()), RefPtr<Quantum>(new QtStr(u"x")),
                          RefPtr<Quantum>(new QtEof)},
                         1, 0);
  ASSERT_TRUE(got.errors.empty());
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0], "B:" + Frame(RefPtr<Quantum>(MakeBytes("abc").Get())) +
                              Frame(RefPtr<Quantum>(new QtStr(u"x"))));
  EXPECT_EQ(got.items[1], "EOF");
}

TEST(StrellMultiplexer, GroupIsSplitAfterTheQuantumThatReachesTheLimit) {
  // A 6,000-byte QtBytes estimates 7 + its footprint (at least 6,200) + 8,
  // so the third one reaches 16,384 and closes the group; the fourth
  // leaves alone.
  std::vector<RefPtr<Quantum>> feed;
  for (int i = 0; i < 4; ++i) feed.push_back(RefPtr<Quantum>(MakeBytes(std::string(6000, char('a' + i))).Get()));
  feed.push_back(RefPtr<Quantum>(new QtEof));
  Collected got = RunMux(feed, 1, 0);
  ASSERT_TRUE(got.errors.empty());
  ASSERT_EQ(got.items.size(), 3u);
  const size_t frame = 4 + 4 + 7 + 4 + 6000;
  EXPECT_EQ(got.items[0].size(), 2 + 3 * frame);
  EXPECT_EQ(got.items[1].size(), 2 + frame);
  EXPECT_EQ(got.items[1].substr(2 + 19, 3), "ddd");
  EXPECT_EQ(got.items[2], "EOF");
}

namespace {

RefPtr<QtBytes> Pieces(const std::string& head, const RefPtr<QtBytes>& body, const std::string& tail) {
  datavect<unsigned char> h, t;
  h.assign(reinterpret_cast<const unsigned char*>(head.data()), head.size());
  t.assign(reinterpret_cast<const unsigned char*>(tail.data()), tail.size());
  return RefPtr<QtBytes>(new QtBytesPieces(static_cast<datavect<unsigned char>&&>(h), body,
                                           static_cast<datavect<unsigned char>&&>(t)));
}

}  // namespace

// Large bytes and pieces are not copied into their frames: the frame head
// leaves as a QtBytes of its own and the payload follows from its own
// memory, so the stream is byte for byte the frames of the same bytes
// copied. What was sent is left as it was: its memory is wiped by its
// owner when the owner goes.
TEST(StrellMultiplexer, LargeBytesFollowTheirFrameHeadFromTheirOwnMemory) {
  const std::string large(20000, 'L');
  RefPtr<QtBytes> owner = MakeBytes("xxBODYBODYyy");
  RefPtr<QtBytes> body(new QtBytes(owner, SeqPtr<unsigned char>(owner->GetData().data() + 2, 8)));
  RefPtr<QtBytes> other = MakeBytes("SELFWIPE");
  RefPtr<QtBytes> pieces = Pieces("head", body, "tail");
  EXPECT_EQ(BytesOf(pieces.GetRef()), "headBODYBODYtail");  // joined where asked for
  RefPtr<QtBytes> fresh = Pieces("HEAD", body, "");
  std::vector<RefPtr<Quantum>> feed = {RefPtr<Quantum>(MakeBytes("abc").Get()),
                                       RefPtr<Quantum>(MakeBytes(large).Get()),
                                       RefPtr<Quantum>(fresh.Get()),
                                       RefPtr<Quantum>(Pieces("h", other, "t").Get()),
                                       RefPtr<Quantum>(MakeBytes("z").Get()),
                                       RefPtr<Quantum>(new QtEof)};
  fresh.Reset();
  Collected got = RunMux(feed, 1, 0);
  ASSERT_TRUE(got.errors.empty());
  std::string joined;
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < got.items.size(); ++i) {
    joined += got.items[i].substr(2);
    parts.push_back(got.items[i].substr(2));
  }
  EXPECT_EQ(got.items.back(), "EOF");
  EXPECT_EQ(joined, Frame(RefPtr<Quantum>(MakeBytes("abc").Get())) + Frame(RefPtr<Quantum>(MakeBytes(large).Get())) +
                        Frame(RefPtr<Quantum>(MakeBytes("HEADBODYBODY").Get())) +
                        Frame(RefPtr<Quantum>(MakeBytes("hSELFWIPEt").Get())) +
                        Frame(RefPtr<Quantum>(MakeBytes("z").Get())));
  // The payloads arrive as quanta of their own.
  EXPECT_NE(std::find(parts.begin(), parts.end(), large), parts.end());
  EXPECT_NE(std::find(parts.begin(), parts.end(), "BODYBODY"), parts.end());
  EXPECT_NE(std::find(parts.begin(), parts.end(), "SELFWIPE"), parts.end());
  feed.clear();
  body.Reset();
  EXPECT_EQ(BytesOf(owner.GetRef()), "xxBODYBODYyy");
  EXPECT_EQ(BytesOf(other.GetRef()), "SELFWIPE");
}

TEST(StrellMultiplexer, MergedBytesAreOneQtBytesFrame) {
  RefPtrConstVect<QtBytes> list;
  RefPtr<QtBytes> a = MakeBytes("ab"), b = MakeBytes("c");
  list.push_back(a.Get());
  list.push_back(b.Get());
  datavect<unsigned char> out;
  StrellMultiplexer::EncodeBytesT(list, 3, out);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()),
            Frame(RefPtr<Quantum>(MakeBytes("abc").Get())));
  Collected got = RunMux({RefPtr<Quantum>(a.Get()), RefPtr<Quantum>(b.Get()), RefPtr<Quantum>(new QtEof)}, 0, 1);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0], "B:" + Frame(RefPtr<Quantum>(MakeBytes("abc").Get())));
}

// Small quanta queue at a data in-port up to a group's worth of bytes, not 3
// at a time: a producer that puts 60 of them at once gets them framed into
// one QtBytes, while 400 (about 80 KiB by footprint) are held back in
// several groups, their frames in order.
TEST(StrellMultiplexer, SmallQuantaQueueUpToAGroupsWorthOfBytes) {
  for (int count : {60, 400}) {
    std::vector<RefPtr<Quantum>> feed;
    std::string frames;
    for (int i = 0; i < count; ++i) {
      RefPtr<QtBytes> b = MakeBytes("q" + std::to_string(i));
      frames += Frame(RefPtr<Quantum>(b.Get()));
      feed.push_back(RefPtr<Quantum>(b.Get()));
    }
    feed.push_back(RefPtr<Quantum>(new QtEof));
    Collected got = RunMux(feed, 1, 0);
    ASSERT_TRUE(got.errors.empty());
    ASSERT_GE(got.items.size(), 2u);
    EXPECT_EQ(got.items.back(), "EOF");
    std::string joined;
    for (size_t i = 0; i + 1 < got.items.size(); ++i) joined += got.items[i].substr(2);
    EXPECT_EQ(joined, frames);
    if (count == 60) {
      EXPECT_EQ(got.items.size(), 2u);
    } else {
      EXPECT_GE(got.items.size(), 6u);  // bounded: about 80 quanta at most are queued at a time
    }
  }
}

#include "framework/BytesQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/CodecPrimitives.h"

namespace {

RefPtr<QtBytes> Block(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

std::string Str(SeqPtr<unsigned char> v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

}  // namespace

TEST(BytesQueue, GetFromOneBlockIsAViewIntoIt) {
  BytesQueue q;
  RefPtr<QtBytes> b = Block("0123456789");
  q.Append(b);
  q.Append(Block(""));
  EXPECT_EQ(q.BlockCount(), 1u);
  const SeqPtr<unsigned char> v = q.Get(0);
  EXPECT_EQ(v.data(), b->GetData().data());
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BytesQueue, PeekAcrossBlocksThenGetReturnsTheSameCopy) {
  BytesQueue q;
  q.Append(Block("abc"));
  q.Append(Block("defgh"));
  EXPECT_EQ(q.GetBoundSize(2), 1u);
  EXPECT_EQ(q.GetBoundSize(3), 5u);
  EXPECT_EQ(q.GetBoundSize(8), 0u);
  const SeqPtr<unsigned char> p = q.Peek(4, 0);
  EXPECT_EQ(Str(p), "abcd");
  const SeqPtr<unsigned char> g = q.Get(4);
  EXPECT_EQ(g.data(), p.data());
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(q.BlockCount(), 1u);
  EXPECT_EQ(q.Offset(), 1u);
  EXPECT_EQ(Str(q.Peek(0, 1)), "fgh");
  EXPECT_EQ(q.Skip(100), 4u);
  EXPECT_EQ(q.Size(), 0u);
}

// The bound size at any position, asked in steps over many blocks (as a
// gathered write does), backwards, after blocks left the front and after
// more were appended: always what a walk from the front gives.
TEST(BytesQueue, BoundSizesStayRightWhileTheQueueChanges) {
  BytesQueue q;
  std::vector<uint64_t> lens;
  for (uint64_t i = 1; i <= 40; ++i) {
    lens.push_back(i % 7 + 1);
    q.Append(Block(std::string(lens.back(), 'x')));
  }
  uint64_t skipped = 0;  // bytes taken off the front so far
  auto expected = [&](uint64_t pos) -> uint64_t {
    uint64_t at = skipped + pos;
    for (uint64_t len : lens) {
      if (at < len) return len - at;
      at -= len;
    }
    return 0;
  };
  auto checkAll = [&](const char* when) {
    for (uint64_t pos = 0; pos < q.Size(); pos += q.GetBoundSize(pos))
      ASSERT_EQ(q.GetBoundSize(pos), expected(pos)) << when << " " << pos;
    for (uint64_t pos = q.Size(); pos-- > 0;) ASSERT_EQ(q.GetBoundSize(pos), expected(pos)) << when << " back " << pos;
    EXPECT_EQ(q.GetBoundSize(q.Size()), 0u) << when;
  };
  checkAll("start");
  q.Get(5);  // across the first blocks: they leave the front
  skipped += 5;
  checkAll("after a get");
  q.Skip(3);
  skipped += 3;
  checkAll("after a skip");
  lens.push_back(9);
  q.Append(Block(std::string(9, 'y')));
  checkAll("after an append");
  q.Clear();
  lens.clear();
  skipped = 0;
  q.Append(Block("ab"));
  lens.push_back(2);
  checkAll("after a clear");
}

// The front bytes copied out as one piece: from inside the first block
// (after a partial read), across blocks, and no more than is queued;
// nothing is consumed.
TEST(BytesQueue, CopyFrontGathersAcrossBlocksFromTheReadPosition) {
  BytesQueue q;
  q.Append(Block("abc"));
  q.Append(Block("defg"));
  q.Append(Block("hi"));
  q.Skip(2);
  const struct {
    uint64_t n;
    std::string want;
  } cases[] = {{1, "c"}, {4, "cdef"}, {7, "cdefghi"}, {50, "cdefghi"}, {0, ""}};
  for (const auto& c : cases) {
    std::string out(c.want.size() + 4, '.');
    const uint64_t got = q.CopyFront(c.n, reinterpret_cast<unsigned char*>(out.data()));
    EXPECT_EQ(got, c.want.size()) << c.n;
    EXPECT_EQ(out.substr(0, got), c.want) << c.n;
    EXPECT_EQ(out.substr(got), "....") << c.n;
  }
  EXPECT_EQ(q.Size(), 7u);
}

TEST(BytesQueue, FindAndQtBytes) {
  BytesQueue q;
  RefPtr<QtBytes> first = Block("ab");
  q.Append(first);
  q.Append(Block("c\n"));
  const unsigned char lf = '\n', a = 'a';
  EXPECT_EQ(q.Find(false, SeqPtr<unsigned char>(&lf, 1), 0), 3u);
  EXPECT_EQ(q.Find(true, SeqPtr<unsigned char>(&a, 1), 0), 1u);
  EXPECT_EQ(q.Find(false, SeqPtr<unsigned char>(), 0), BytesQueue::npos);
  EXPECT_EQ(q.GetQtBytes(2), first);  // exactly the front block: the quantum itself
  RefPtr<QtBytes> part = q.GetQtBytes(1);
  EXPECT_FALSE(part->IsWritable());
  EXPECT_EQ(Str(part->GetData()), "c");
  EXPECT_EQ(Str(q.PeekQtBytes()->GetData()), "\n");
}

TEST(BytesQueue, DecodeContextConsumesWhatWasDecoded) {
  BytesQueue q;
  q.Append(Block(std::string("\x00\x00", 2)));
  q.Append(Block(std::string("\x00\x03xy", 4)));
  q.Append(Block("zrest"));
  BytesQueueDecodeContext ctx(&q);
  ncstring s;
  const CodecResult r = DecodeString(ctx, s);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(s.data(), s.size()), "xyz");
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(ctx.GetReadPtr(5), nullptr);
  BytesQueueDecodeContext none(nullptr);
  EXPECT_FALSE(none.AnyLeft());
}

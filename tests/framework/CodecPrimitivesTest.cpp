// Wire forms and failure messages of the encode/decode primitives and the
// behaviour of the contexts they run on.
#include <gtest/gtest.h>

#include <functional>

#include "base/CallStack.h"
#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "tests/framework/CodecTestUtil.h"

namespace {

using Msgs = std::vector<std::string>;

// One row of the encode table. The loop at the end of EncodeTable runs op on a fresh
// StaticEncodeContext and compares the result, the bytes and the message list with the rest of the
// row.
struct EncodeCase {
  const char* name;
  // Must not exceed 64, the size of the array the context is laid over. The rows vary it to sit
  // just at or just below what the value needs, such as 6 and 5 for the length word plus "ab".
  uint64_t capacity;  // room of the fixed buffer
  std::function<CodecResult(EncodeContext&)> op;
  bool ok;
  uint64_t size;
  // Hex text that goes through NormHex before the comparison, so spacing and letter case don't
  // matter. Rows that fail have it empty: a failed encode must not leave a length word or part of
  // the value committed.
  const char* bytes;  // what the buffer holds afterwards
  Msgs msgs;
};

TEST(CodecPrimitives, EncodeTable) {
  // A single byte stands behind a claimed length of 0xFFFFFFFC in the "string too long" row. That
  // is 4294967292, one more than WORD32_MAX - 4 = 4294967291, so the length has to be refused
  // before any of the text is read.
  static const char kBig[1] = {0};
  const std::vector<EncodeCase> cases = {
      {"word32", 8, [](EncodeContext& c) { return EncodeWord32(c, 0x01020304); }, true, 4, "01 02 03 04", {}},
      {"word32 le", 8, [](EncodeContext& c) { return EncodeWord32(c, 0x01020304, true); }, true, 4,
       "04 03 02 01", {}},
      {"word16", 8, [](EncodeContext& c) { return EncodeWord16(c, 0xA1B2); }, true, 2, "a1 b2", {}},
      {"word64", 8, [](EncodeContext& c) { return EncodeWord64(c, 0x0102030405060708ull); }, true, 8,
       "01 02 03 04 05 06 07 08", {}},
      {"word64 le", 8, [](EncodeContext& c) { return EncodeWord64(c, 0x0102030405060708ull, true); }, true, 8,
       "08 07 06 05 04 03 02 01", {}},
      {"byte", 1, [](EncodeContext& c) { return EncodeByte(c, 0x7f); }, true, 1, "7f", {}},
      {"boolean", 1, [](EncodeContext& c) { return EncodeBoolean(c, true); }, true, 1, "01", {}},
      {"empty string", 8, [](EncodeContext& c) { return EncodeString(c, SeqPtr<char>("")); }, true, 4,
       "00 00 00 00", {}},
      {"string", 8, [](EncodeContext& c) { return EncodeString(c, SeqPtr<char>("ab")); }, true, 6,
       "00 00 00 02 61 62", {}},
      {"string le length", 8, [](EncodeContext& c) { return EncodeString(c, "ab", 2, true); }, true, 6,
       "02 00 00 00 61 62", {}},
      {"utf8", 8, [](EncodeContext& c) { return EncodeWStrAsUtf8(c, u"\u00e9"); }, true, 6,
       "00 00 00 02 c3 a9", {}},
      {"utf8 ascii", 6, [](EncodeContext& c) { return EncodeWStrAsUtf8(c, u"ab"); }, true, 6, "00 00 00 02 61 62",
       {}},
      {"utf8 wider than narrowed", 8, [](EncodeContext& c) { return EncodeWStrAsUtf8(c, u"a\u00e9"); }, true, 7,
       "00 00 00 03 61 c3 a9", {}},
      {"utf8 ascii no room", 5, [](EncodeContext& c) { return EncodeWStrAsUtf8(c, u"ab"); }, false, 0, "",
       {"EncodeString(): out of space (need 6 bytes)"}},
      {"utf8 room for the narrowed text only", 6, [](EncodeContext& c) { return EncodeWStrAsUtf8(c, u"a\u00e9"); },
       false, 0, "", {"EncodeString(): out of space (need 7 bytes)"}},
      {"bytes", 8, [](EncodeContext& c) { return EncodeBytes(c, "\x01\x02", 2); }, true, 2, "01 02", {}},
      {"zero bytes", 8, [](EncodeContext& c) { return EncodeBytes(c, 3); }, true, 3, "00 00 00", {}},
      {"no bytes", 0, [](EncodeContext& c) { return EncodeBytes(c, "x", 0); }, true, 0, "", {}},
      {"word32 no room", 3, [](EncodeContext& c) { return EncodeWord32(c, 1); }, false, 0, "",
       {"EncodeWord32(): out of space"}},
      {"word16 no room", 1, [](EncodeContext& c) { return EncodeWord16(c, 1); }, false, 0, "",
       {"EncodeWord16(): out of space"}},
      {"word64 no room", 7, [](EncodeContext& c) { return EncodeWord64(c, 1); }, false, 0, "",
       {"EncodeWord64(): out of space"}},
      {"byte no room", 0, [](EncodeContext& c) { return EncodeBoolean(c, false); }, false, 0, "",
       {"EncodeByte(): out of space"}},
      {"string too long", 64, [](EncodeContext& c) { return EncodeString(c, kBig, 0xFFFFFFFCull); }, false, 0,
       "", {"EncodeString(): length 4294967292 exceeds WORD32_MAX - 4"}},
      {"string no room", 6, [](EncodeContext& c) { return EncodeString(c, SeqPtr<char>("abc")); }, false, 0, "",
       {"EncodeString(): out of space (need 7 bytes)"}},
      {"bytes no room", 1, [](EncodeContext& c) { return EncodeBytes(c, "ab", 2); }, false, 0, "",
       {"EncodeBytes(): out of space"}},
  };
  for (const EncodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    unsigned char buf[64] = {};
    StaticEncodeContext ctx(buf, tc.capacity);
    CodecResult r = tc.op(ctx);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.size, tc.size);
    // The dump covers just what the context counts as written, so a row cannot pass by leaving the
    // right bytes in the buffer without committing them.
    EXPECT_EQ(ToHex(buf, ctx.Size()), NormHex(tc.bytes));
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

// One row of the decode table. op decodes from the input and renders what it got as text, which
// lets values of different types share one string field.
struct DecodeCase {
  const char* name;
  const char* input;
  std::function<CodecResult(DecodeContext&, std::string& value)> op;
  bool ok;
  uint64_t size;
  // Where the context stands afterwards, checked apart from the size in the result. The failing
  // rows expect 0 even when the length word itself was readable, as in "string above maximum": a
  // failed string decode must give those four bytes back.
  uint64_t consumed;
  // Compared on success alone; in rows that fail it is left empty.
  std::string value;
  Msgs msgs;
};

std::string Num(uint64_t v) { return std::to_string(v); }

TEST(CodecPrimitives, DecodeTable) {
  // Builds the op for a given maximum. The inner lambda takes max by value because it runs in the
  // loop below, long after this call and its parameter are gone.
  auto str = [](uint64_t max) {
    return [max](DecodeContext& c, std::string& v) {
      ncstring s;
      CodecResult r = DecodeString(c, s, max);
      v = std::string(s.c_str(), s.size());
      return r;
    };
  };
  // The length word counts bytes, not characters, and each character is stored low byte first: 00
  // 00 00 04 followed by 41 00 42 00 gives "AB". A byte count of 3 is therefore rejected as odd.
  auto ucs2 = [](DecodeContext& c, std::string& v) {
    ncwstring s;
    CodecResult r = DecodeWStrAsUcs2(c, s);
    v = Narrow(s.AsSeq());
    return r;
  };
  // Writes each decoded unit as a decimal number and a semicolon, because Narrow would turn
  // anything above ASCII into '?'. The bytes c3 a9 become U+00E9 and so "233;". The maximum of 4
  // is there for the row with five letters.
  auto utf8 = [](DecodeContext& c, std::string& v) {
    ncwstring s;
    CodecResult r = DecodeWStrAsUtf8(c, s, 4);
    v.clear();
    for (uint64_t i = 0; i < s.size(); ++i) v += Num(s[i]) + ";";
    return r;
  };
  // Messages pile up from the inside out: the primitive that ran out of data reports first, then
  // the caller that depended on it. Shared by the rows whose input ends within the length word.
  const Msgs kNoLength = {"DecodeWord32(): premature end of input data", "DecodeString(): failed at DecodeWord32()"};
  const std::vector<DecodeCase> cases = {
      {"boolean 02", "02", [](DecodeContext& c, std::string& v) {
         bool b = false;
         CodecResult r = DecodeBoolean(c, b);
         v = b ? "true" : "false";
         return r;
       }, true, 1, 1, "true", {}},
      {"boolean empty", "", [](DecodeContext& c, std::string&) {
         bool b;
         return DecodeBoolean(c, b);
       }, false, 0, 0, "", {"DecodeByte(): premature end of input data", "DecodeBoolean(): failed at DecodeByte()"}},
      {"word16", "a1 b2", [](DecodeContext& c, std::string& v) {
         uint16_t x;
         CodecResult r = DecodeWord16(c, x);
         v = Num(x);
         return r;
       }, true, 2, 2, Num(0xA1B2), {}},
      {"word32 le", "04 03 02 01", [](DecodeContext& c, std::string& v) {
         uint32_t x;
         CodecResult r = DecodeWord32(c, x, true);
         v = Num(x);
         return r;
       }, true, 4, 4, Num(0x01020304), {}},
      {"word64 short", "01 02 03 04 05 06 07", [](DecodeContext& c, std::string&) {
         uint64_t x;
         return DecodeWord64(c, x);
       }, false, 0, 0, "", {"DecodeWord64(): premature end of input data"}},
      {"string at maximum", "00 00 00 03 61 62 63", str(3), true, 7, 7, "abc", {}},
      {"string above maximum", "00 00 00 04 61 62 63 64", str(3), false, 0, 0, "",
       {"DecodeString(): decoded string size is too large"}},
      {"string short", "00 00 00 05 61 62", str(kNoMaximum), false, 0, 0, "",
       {"DecodeString(): premature end of input data"}},
      {"string no length", "00 00 00", str(kNoMaximum), false, 0, 0, "", kNoLength},
      {"ucs2 odd", "00 00 00 03 41 00 42", ucs2, false, 0, 0, "",
       {"DecodeString(): input string length is not a multiple of sizeof(Container::value_type)"}},
      {"ucs2", "00 00 00 04 41 00 42 00", ucs2, true, 8, 8, "AB", {}},
      {"ucs2 no length", "00", ucs2, false, 0, 0, "", kNoLength},
      {"utf8", "00 00 00 02 c3 a9", utf8, true, 6, 6, "233;", {}},
      {"utf8 above maximum", "00 00 00 05 61 61 61 61 61", utf8, false, 0, 0, "",
       {"DecodeString(): decoded string size is too large", "DecodeWStrAsUtf8(): error decoding UTF-8 string"}},
      {"bytes short", "01 02", [](DecodeContext& c, std::string&) {
         unsigned char b[3];
         return DecodeBytes(c, b, 3);
       }, false, 0, 0, "", {"DecodeBytes(): premature end of input data"}},
      {"remaining above maximum", "01 02 03", [](DecodeContext& c, std::string&) {
         datavect<unsigned char> v;
         return DecodeRemaining(c, v, 2);
       }, false, 0, 0, "", {"DecodeRemaining: remaining data size is too large"}},
      {"remaining", "01 02 03", [](DecodeContext& c, std::string& v) {
         datavect<unsigned char> out;
         CodecResult r = DecodeRemaining(c, out, 3);
         v = ToHex(out);
         return r;
       }, true, 3, 3, "01 02 03", {}},
  };
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<unsigned char> in = Hex(tc.input);
    StaticDecodeContext ctx(in.data(), in.size());
    std::string value;
    CodecResult r = tc.op(ctx, value);
    EXPECT_EQ(r.ok, tc.ok);
    EXPECT_EQ(r.size, tc.size);
    EXPECT_EQ(ctx.Position(), tc.consumed);
    // The op lambdas may fill value after a failure too, from whatever the container then holds,
    // so nothing is promised about it there.
    if (tc.ok) {
      EXPECT_EQ(value, tc.value);
    }
    EXPECT_EQ(Messages(ctx), tc.msgs);
  }
}

// Nothing left is an empty result, also where the context has no storage
// to point into (an empty byte vector, none at all); the old content goes.
TEST(CodecPrimitives, DecodeRemainingOfNothingIsEmpty) {
  const datavect<unsigned char> empty;
  const datavect<unsigned char> three(reinterpret_cast<const unsigned char*>("abc"), 3);
  BvectDecodeContext fromEmpty(&empty);
  BvectDecodeContext fromNull(nullptr);
  // Has storage, but starts at offset 3 of 3 bytes, so nothing is left. The other two contexts
  // reach the same state with an empty vector and with no vector.
  BvectDecodeContext atEnd(&three, 3);
  for (DecodeContext* c : {static_cast<DecodeContext*>(&fromEmpty), static_cast<DecodeContext*>(&fromNull),
                           static_cast<DecodeContext*>(&atEnd)}) {
    // Starts out filled so that a decode which returned success without touching the vector would
    // be caught by the size check.
    datavect<unsigned char> out(reinterpret_cast<const unsigned char*>("old"), 3);
    const CodecResult r = DecodeRemaining(*c, out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(Messages(*c), std::vector<std::string>{});
  }
}

TEST(CodecPrimitives, ThrowingFormsCarryMessagesAndFrames) {
  const std::vector<unsigned char> in = Hex("00 00");
  StaticDecodeContext ctx(in.data(), in.size());
  // The frames are linked by pointer from inner to outer, so outer has to outlive inner, and both
  // must be alive when the exception is built.
  CallStack outer(u"Record::Decode", nullptr);
  CallStackWithNr inner(u"Record::Decode at items", &outer, 2);
  uint32_t v;
  try {
    DecodeWord32T(ctx, v, &inner);
    FAIL() << "no exception";
  } catch (const DecodeErr& e) {
    // The context's messages come first, then the frames from the innermost outwards.
    // CallStackWithNr adds its number to its own line.
    EXPECT_EQ(Narrow(e.GetDescription()),
              "- DecodeWord32(): premature end of input data\n- Record::Decode at items / nr: 2\n- Record::Decode");
  }
  ncwstring s;
  // A length of 1 cannot hold a two-byte character, so the decode fails although the input is
  // complete. The null call stack is accepted as "no frames".
  const std::vector<unsigned char> oddIn = Hex("00 00 00 01 41");
  StaticDecodeContext oddCtx(oddIn.data(), oddIn.size());
  EXPECT_THROW(DecodeWStrAsUcs2T(oddCtx, s, nullptr), DecodeErr);
  EXPECT_EQ(Messages(oddCtx).back(), "DecodeWStrAsUcs2(): error decoding UCS2 string");

  unsigned char buf[2];
  StaticEncodeContext small(buf, sizeof buf);
  EXPECT_THROW(EncodeWord32T(small, 1, nullptr), EncodeErr);
  datavect<unsigned char> out;
  BvectEncodeContext bv(&out);
  // Eight bytes: the 4-byte length word plus two characters of two bytes each.
  EXPECT_EQ(EncodeWStrAsUcs2T(bv, u"AB", nullptr), 8u);
  EXPECT_EQ(ToHex(out.p_, bv.Committed()), "00 00 00 04 41 00 42 00");
}

// --- contexts ----------------------------------------------------------------

TEST(EncodeContexts, QueueBlockSizes) {
  QueueEncodeContext q;
  // A small request still gets a block of 4008 bytes. After 3499 are committed 509 remain, too few
  // for the 5000 asked for next, so a second and larger block is started.
  ASSERT_NE(q.NeedPutSpace(3499), nullptr);
  EXPECT_EQ(q.TailCapacity(), 4008u);
  q.CommitPut(3499);
  ASSERT_NE(q.NeedPutSpace(5000), nullptr);
  EXPECT_EQ(q.TailCapacity(), 5504u);
  q.CommitPut(5000);
  // Counts what was committed over both blocks, 3499 + 5000, not their capacity.
  EXPECT_EQ(q.Total(), 8499u);
  EXPECT_EQ(QueueEncodeContext::BlockCapacityFor(0), 4008u);
  EXPECT_EQ(QueueEncodeContext::BlockCapacityFor(3500), 4008u);
  EXPECT_EQ(QueueEncodeContext::BlockCapacityFor(5000), 5504u);
}

TEST(EncodeContexts, QueueCopyToKeepsOrderAndNeedsRoomForAll) {
  QueueEncodeContext q;
  for (int i = 0; i < 3; ++i) {
    // With 3000 of 4008 bytes used, 1008 are left, which cannot take the next 3000.
    unsigned char* p = q.NeedPutSpace(3000);  // each item gets a block of its own
    ASSERT_NE(p, nullptr);
    std::memset(p, 'a' + i, 3000);
    q.CommitPut(3000);
  }
  // One byte short of the 9000 queued. The copy has to be all or nothing: the target stays empty
  // and the queue keeps its content, which the second copy below relies on.
  std::vector<unsigned char> small(8999);
  StaticEncodeContext tooSmall(small.data(), small.size());
  EXPECT_EQ(q.CopyTo(tooSmall), 0u);
  EXPECT_EQ(tooSmall.Size(), 0u);
  EXPECT_EQ(q.Total(), 9000u);

  datavect<unsigned char> out;
  out.assign(reinterpret_cast<const unsigned char*>("hd"), 2);
  {
    // Appends behind the "hd" already in the vector. The scope ends the context before the size of
    // out is checked, since the vector is cut to its committed length when the context goes away.
    BvectEncodeContext bv(&out);
    EXPECT_EQ(q.CopyTo(bv), 9000u);
    EXPECT_EQ(q.Total(), 0u);
  }
  ASSERT_EQ(out.s_, 9002u);
  EXPECT_EQ(out.p_[0], 'h');
  // The two header bytes shift everything: 'a' fills 2 to 3001, 'b' starts at 3002, and the last
  // 'c' is at 9001.
  EXPECT_EQ(out.p_[2], 'a');
  EXPECT_EQ(out.p_[3001], 'a');
  EXPECT_EQ(out.p_[3002], 'b');
  EXPECT_EQ(out.p_[9001], 'c');
}

TEST(EncodeContexts, BvectCutsUncommittedRoomAndGrowsByDoubling) {
  datavect<unsigned char> v;
  {
    BvectEncodeContext c(&v);
    unsigned char* p = c.NeedPutSpace(10);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789", 10);
    // Ten bytes were written but four are committed, so "456789" must be gone once the context has
    // ended.
    c.CommitPut(4);
    EXPECT_EQ(c.Committed(), 4u);
    const uint64_t cap = v.c_;
    // Four bytes are already committed, so asking for cap more cannot fit and forces the vector to
    // grow.
    ASSERT_NE(c.NeedPutSpace(cap), nullptr);  // beyond the capacity: at least doubles
    EXPECT_GE(v.c_, 2 * cap);
  }
  EXPECT_EQ(ToHex(v), "30 31 32 33");
  BvectEncodeContext none(nullptr);
  EXPECT_EQ(none.NeedPutSpace(1), nullptr);
  EXPECT_FALSE(EncodeByte(none, 1).ok);
}

TEST(DecodeContexts, UndoableGivesBackWhatItUndid) {
  const std::vector<unsigned char> in = Hex("01 02 03 04 05 06");
  StaticDecodeContext inner(in.data(), in.size());
  {
    UndoableDecodeContext u(inner);
    uint32_t v;
    ASSERT_TRUE(DecodeWord32(u, v).ok);
    EXPECT_EQ(u.BytesLeft(), 2u);
    // Takes back the whole word. The position of inner is looked at after u is destroyed, when it
    // must show the net effect: 4 read, 4 undone, 0 consumed.
    u.UndoRead(4);
  }
  EXPECT_EQ(inner.Position(), 0u);
  {
    UndoableDecodeContext u(inner);
    unsigned char b;
    ASSERT_TRUE(DecodeByte(u, b).ok);
    ASSERT_TRUE(DecodeByte(u, b).ok);
    EXPECT_EQ(b, 2);
    // Two bytes were read through u, so three cannot be undone. The refused call must change
    // nothing, which is why inner ends at 2.
    EXPECT_THROW(u.UndoRead(3), StrEnsureFailed);
  }
  EXPECT_EQ(inner.Position(), 2u);
}

TEST(DecodeContexts, NestedWindowLeavesInnerAfterTheWindow) {
  std::vector<unsigned char> in(20);
  for (int i = 0; i < 20; ++i) in[i] = static_cast<unsigned char>(i);
  StaticDecodeContext inner(in.data(), in.size());
  {
    // The window covers the first 10 of 20 bytes. Reading 3 and then 4 leaves 3, so the second
    // word fails although inner itself has plenty left.
    NestedDecodeContext w(inner, 10);
    unsigned char b[3];
    ASSERT_TRUE(DecodeBytes(w, b, 3).ok);
    EXPECT_EQ(w.BytesLeft(), 7u);
    EXPECT_EQ(w.GetReadPtr(8), nullptr);
    uint32_t x;
    EXPECT_TRUE(DecodeWord32(w, x).ok);
    uint32_t y;
    EXPECT_FALSE(DecodeWord32(w, y).ok);  // 3 left in the window
  }
  // Not 7, where reading stopped: closing the window skips its unread rest, so the caller
  // continues right behind it.
  EXPECT_EQ(inner.Position(), 10u);
}

TEST(DecodeContexts, BvectReadsFromOffsetAndNullIsEmpty) {
  datavect<unsigned char> v;
  v.assign(Hex("aa 00 00 01 02").data(), 5);
  // Starting at offset 1 steps over the aa; the word is then 00 00 01 02, which is 0x102, and uses
  // up the input.
  BvectDecodeContext c(&v, 1);
  uint32_t x;
  ASSERT_TRUE(DecodeWord32(c, x).ok);
  EXPECT_EQ(x, 0x102u);
  EXPECT_FALSE(c.AnyLeft());
  BvectDecodeContext none(nullptr);
  EXPECT_EQ(none.BytesLeft(), 0u);
  // Skip returns how many bytes it really passed, here none of the five.
  EXPECT_EQ(none.Skip(5), 0u);
  EXPECT_EQ(none.GetReadPtr(1), nullptr);
}

}  // namespace
